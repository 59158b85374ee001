#include "script/interpreter.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "platform/message.h"
#include "core/text.h"
#include "platform/platform.h"

char* nextLine(char* text, const char* delimiters, char** position)
{
    char* s = text ? text : *position;
    if (!s) return nullptr;
    while (*s && strchr(delimiters, *s)) ++s;
    if (*s == '\0') {
        *position = nullptr;
        return nullptr;
    }
    char* end = s;
    while (*end && !strchr(delimiters, *end)) ++end;
    if (*end == '\0') {
        *position = nullptr;
    } else {
        *end = '\0';
        *position = end + 1;
    }
    return s;
}

const char* expandWord(const char* word)
{
    if (!word || word[0] != '$') return word;
    return envLookup(word + 1);
}

// The shared word tokenizer's continuation, used in turn by the interpreter and
// the exec command.
static char* wordPosition = nullptr;

char* restOfLine() { return nextLine(nullptr, kLineDelimiters, &wordPosition); }

static bool tracing = false;

bool traceOn() { return tracing; }

// As formatText, with control characters in %s texts escaped.
static size_t formatEscapedText(char* text, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    size_t length = formatList(text, size, format, arguments, true);
    va_end(arguments);
    return length;
}

void trace(const char* format, ...)
{
    if (!tracing) return;
    char line[2048];
    // The launcher's own name, so nested launchers' lines tell whose they are,
    // escaped as every value (a POSIX file name may hold any control
    // character): a file name, at most 255 bytes (1,020 escaped; 765 bytes of
    // UTF-8 on Windows), fits.
    size_t length = formatEscapedText(line, 1040, "launchstamp[%s]: ", ownName());
    va_list arguments;
    va_start(arguments, format);
    length += formatList(line + length, sizeof line - length - 1, format, arguments, true);
    va_end(arguments);
    if (length > sizeof line - 2) length = sizeof line - 2;
    line[length++] = '\n';
    putStandard(2, line, length);
}

char* expandLauncherDir(const char* text, bool anywhere) { return replaceLauncherDir(text, anywhere, ownDirectory); }

char* expandPath(const char* text, char** unset)
{
    *unset = nullptr;
    if (text[0] != '$') return expandLauncherDir(text, false);
    // $NAME up to the first separator: the variable's value.
    size_t end = 1;
    while (text[end] && text[end] != '/' && text[end] != '\\') ++end;
    char* name = static_cast<char*>(malloc(end));
    if (!name) return nullptr;
    memcpy(name, text + 1, end - 1);
    name[end - 1] = '\0';
    const char* value = envLookup(name);
    if (!value) {
        *unset = name;
        return nullptr;
    }
    free(name);
    return formatHeap("%s%s", value, text + end);
}

char* lastBrace(char* text)
{
    char* brace = nullptr;
    for (char* at = text; at && *at; ++at)
        if (*at == '{' && (at == text || at[-1] == ' ' || at[-1] == '\t') && (!at[1] || at[1] == ' ' || at[1] == '\t'))
            brace = at;
    return brace;
}

static char* nextWord() { return nextLine(nullptr, kWordDelimiters, &wordPosition); }

// While a script is only checked: the program's name for the warnings, the
// script as written (for line numbers) and the copy being read, and the count.
static const char* checkedBy = nullptr;
static const char* checkedText = nullptr;
static const char* checkedCopy = nullptr;
static int warnings = 0;

void scriptWarning(const char* word, const char* words, const char* problem, bool stops)
{
    // The line the word stands on: the line ends before it, as a launcher reads
    // them (LF, CR or CR LF).
    unsigned number = 1;
    for (const char* at = checkedText; at < checkedText + (word - checkedCopy); ++at)
        number += *at == '\r' || (*at == '\n' && (at == checkedText || at[-1] != '\r'));
    printEscaped("%s: warning: line %u: %s%s%s %s%s\n", checkedBy, number, word, words[0] ? " " : "", words, problem,
                 stops ? ": the launcher stops there" : "");
    ++warnings;
}

// The variable the launcher sets itself, right before each start.
constexpr const char* kDepthVariable = "LAUNCHSTAMP_DEPTH";

// While a script is checked: warns of a variable name that a launcher refuses
// (empty, or holding =) or whose change it would lose.
static void checkName(const char* command, const char* name)
{
    if (!name[0])
        scriptWarning(command, "$", "...: an empty variable name (write $NAME)", true);
    else if (strchr(name, '='))
        scriptWarning(command, name, "...: a name cannot hold = (put a blank after the name)", true);
    else if (sameWord(name, kDepthVariable))
        scriptWarning(command, name, "...: the launcher sets it: the change is lost", false);
}

// Sets name to value ("" removes it), traced: 0, or a status after a message.
static int setVariable(const char* sourceName, const char* command, const char* name, const char* value)
{
    // A name holding "=" would set another variable than the one it names.
    if (strchr(name, '=')) {
        printEscaped("%s: %s %s: a variable name cannot hold =\n", sourceName, command, name);
        return -1;
    }
    char* text = formatHeap("%s=%s", name, value);
    if (value[0] == '\0')
        trace("%s is removed", name);
    else
        trace("%s", text);
    int status = !text || !name[0] ? -1 : envUpdate(text);
    if (status != 0) {
        printEscaped("%s: putenv(%s): %i\n", sourceName, text, status);
        free(text);
    }
    // Otherwise the environment owns the text; it may be the variable's very entry.
    return status;
}

// addPath FIRST SEPARATOR LAST: sets the variable named by the first $ word to
// FIRST SEPARATOR LAST, dropping the separator when either side is absent.
static int addPath(const char* sourceName, const char* command)
{
    const char* first = nextWord();
    const char* separator = nextWord();
    const char* last = nextWord();
    if (!first || !separator || !last) {
        if (checkedBy)
            scriptWarning(command, "", "requires 3 parameters", true);
        else
            printError("%s: %s requires 3 parameters\n", sourceName, command);
        return -1;
    }
    const char* name;
    if (first[0] == '$')
        name = first + 1;
    else if (last[0] == '$')
        name = last + 1;
    else
        name = nullptr;
    if (checkedBy) {
        if (name)
            checkName(command, name);
        else
            scriptWarning(command, first, "...: no $ word: it changes nothing (write $NAME)", false);
        return 0;
    }
    if (!name) return 0;
    // The launcher's directory may begin either outer word.
    char* firstExpanded = first[0] == '$' ? nullptr : expandLauncherDir(first, false);
    char* lastExpanded = last[0] == '$' ? nullptr : expandLauncherDir(last, false);
    if (firstExpanded) first = firstExpanded;
    if (lastExpanded) last = lastExpanded;
    const char* head = expandWord(first);
    const char* tail = expandWord(last);
    trace("%s %s %s %s", command, head ? head : first, separator, tail ? tail : last);
    char* value = formatHeap("%s%s%s", head ? head : "", head && tail ? separator : "", tail ? tail : "");
    free(firstExpanded);
    free(lastExpanded);
    // Out of memory, no name: refused with a message, nothing changed.
    int status = setVariable(sourceName, command, value ? name : "", value ? value : "");
    free(value);
    return status;
}

// setEnv NAME TEXT: NAME := TEXT (the rest of the line); unsetEnv NAME removes it.
static int setEnv(const char* sourceName, const char* command, bool remove)
{
    const char* name = nextWord();
    if (name && name[0] == '$') ++name;
    const char* text = remove ? nullptr : restOfLine();
    if (checkedBy) {
        if (!name) scriptWarning(command, "", "requires a name", true);
        if (name) checkName(command, name);
        return name ? 0 : -1;
    }
    char* expanded = text ? expandLauncherDir(text, true) : nullptr;
    int status = setVariable(sourceName, command, name ? name : "", expanded ? expanded : text ? text : "");
    free(expanded);
    return status;
}

// echoError WORD...: prints the words, expanded, up to the line's end or the
// first $ word whose variable is unset; the words behind that are dispatched.
// The message is made whole, then written in one piece, so that nothing another
// process writes meanwhile lands inside it.
static void echoError(const char* sourceName, const char* command)
{
    if (checkedBy) {
        // The words after an unset variable's run as commands.
        for (char* word = nextWord(); word; word = nextWord())
            if (word[0] == '$' && wordPosition && *wordPosition) {
                scriptWarning(command, word, "...: if it is unset, the words after it run as commands", false);
                restOfLine();
            }
        return;
    }
    size_t used = formatText(nullptr, 0, "%s:", sourceName), capacity = used + 64;
    char* message = static_cast<char*>(malloc(capacity));
    if (message) formatText(message, capacity, "%s:", sourceName);
    for (char* word = nextWord(); word; word = nextWord()) {
        char* expanded = expandLauncherDir(word, false);
        const char* text = expandWord(expanded ? expanded : word);
        if (!text) break;  // an unset variable: the rest of the line is commands
        size_t length = strlen(text);
        if (message && used + length + 3 > capacity) {
            capacity = 2 * (used + length + 3);
            char* grown = static_cast<char*>(realloc(message, capacity));
            if (!grown) free(message);
            message = grown;
        }
        if (message) {
            message[used++] = ' ';
            memcpy(message + used, text, length);
        }
        used += length;
        free(expanded);
    }
    if (message) {
        message[used] = '\0';
        trace("echoError%s", message + strlen(sourceName ? sourceName : "(null)") + 1);
        message[used++] = '\n';
        putStandard(2, message, used);
        free(message);
    } else {
        // Out of memory: the words are lost, the message at least says so.
        printError("%s: (out of memory)\n", sourceName);
    }
}

int runScript(char* script, CommandHandler handler, const char* checker, const char* original)
{
    const char* sourceName = "?";
    bool branchFlag = true;
    char* linePosition = nullptr;
    const char* traceSetting = envLookup("LAUNCHSTAMP_TRACE");
    checkedBy = checker;
    checkedText = original;
    checkedCopy = script;
    warnings = 0;
    tracing = !checker && traceSetting && *traceSetting;

    for (char* line = nextLine(script, kLineDelimiters, &linePosition); line;
         line = nextLine(nullptr, kLineDelimiters, &linePosition)) {
        for (char* word = nextLine(line, kWordDelimiters, &wordPosition); word; word = nextWord()) {
            int status = 0;
            if (word[0] == '#') break;
            if (sameWord(word, "source:")) {
                sourceName = restOfLine();
                trace("%s %s", word, sourceName);
                break;
            }
            if (sameWord(word, "ifdef")) {
                const char* variable = nextWord();
                const char* brace = nextWord();
                if (!brace || !sameText(brace, "{")) {
                    if (checker) {
                        scriptWarning(word, variable ? variable : "", variable ? "without {" : "without a variable", true);
                        break;
                    }
                    printError("%s: missing { after %s %s\n", sourceName, word, variable);
                    return -1;
                }
                if (checker && variable[0] != '$')
                    scriptWarning(word, variable, "{: without $ it names no variable: always skipped (write $NAME)",
                                  false);
                branchFlag = checker || (variable[0] == '$' && envLookup(variable + 1) != nullptr);
                trace("%s %s %s: %s", word, variable, brace, branchFlag ? "set" : "unset, skipped");
                if (!branchFlag) break;
                continue;
            }
            if (sameWord(word, "ifexist")) {
                // The path runs to the line's last " {", blanks and all.
                char* path = restOfLine();
                char* brace = lastBrace(path);
                if (!brace || brace == path) {
                    if (checker) {
                        scriptWarning(word, "", brace ? "without a path" : "without {", !brace);
                        if (!brace) break;
                    } else if (!brace) {
                        printError("%s: missing { after %s %s\n", sourceName, word, path);
                        return -1;
                    }
                }
                wordPosition = brace[1] ? brace + 2 : nullptr;
                brace[brace > path ? -1 : 0] = '\0';
                if (checker) continue;
                char* unset;
                char* expanded = expandPath(path, &unset);
                branchFlag = !unset && pathExists(expanded ? expanded : path);
                free(unset);
                trace("%s %s {: %s", word, expanded ? expanded : path, branchFlag ? "there" : "not there, skipped");
                free(expanded);
                if (!branchFlag) break;
                continue;
            }
            if (sameWord(word, "}else{")) {
                trace("%s: %s", word, branchFlag ? "skipped" : "runs");
                if (branchFlag && !checker) break;
                branchFlag = true;
                continue;
            }
            if (sameText(word, "}")) continue;
            if (sameWord(word, "addPath")) {
                status = addPath(sourceName, word);
            } else if (sameWord(word, "setEnv") || sameWord(word, "unsetEnv")) {
                status = setEnv(sourceName, word, sameWord(word, "unsetEnv"));
                if (status == 0 && sameWord(word, "setEnv")) break;
            } else if (sameWord(word, "echoError")) {
                echoError(sourceName, word);
            } else if (!handler) {
                printError("%s: %s is not supported\n", sourceName, word);
                return -1;
            } else {
                status = handler(sourceName, word);
            }
            if (status != 0) {
                if (checker) break;  // the launcher would stop here: on to the next line
                return status;
            }
        }
    }
    return checker ? warnings : 0;
}
