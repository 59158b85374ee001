#include "script/interpreter.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "core/message.h"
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

void trace(const char* format, ...)
{
    if (!tracing) return;
    char line[2048];
    memcpy(line, "launchstamp: ", 13);
    va_list arguments;
    va_start(arguments, format);
    size_t length = 13 + formatList(line + 13, sizeof line - 14, format, arguments, true);
    va_end(arguments);
    if (length > sizeof line - 2) length = sizeof line - 2;
    line[length++] = '\n';
    putStandard(2, line, length);
}

static const char kLauncherDir[] = "<launcherDir>";
constexpr size_t kLauncherDirLength = sizeof kLauncherDir - 1;

static bool startsWithToken(const char* text)
{
    for (size_t i = 0; i < kLauncherDirLength; ++i)
        if (asciiLower(text[i]) != asciiLower(kLauncherDir[i])) return false;
    return true;
}

char* expandLauncherDir(const char* text, bool everyWord)
{
    // Where the token stands: at the start, or (every word) where a word starts.
    auto tokenAt = [&](const char* at) {
        if (at != text && !(everyWord && (at[-1] == ' ' || at[-1] == '\t' ||
                                          (at[-1] == '"' && (at - 1 == text || at[-2] == ' ' || at[-2] == '\t')))))
            return false;
        return startsWithToken(at);
    };
    size_t count = 0, length = strlen(text);
    for (const char* at = text; *at; ++at) count += tokenAt(at);
    const char* directory = count ? ownDirectory() : nullptr;
    if (!directory) return nullptr;
    size_t directoryLength = strlen(directory);
    char* expanded = static_cast<char*>(malloc(length + count * directoryLength + 1));
    if (!expanded) return nullptr;
    char* out = expanded;
    for (const char* at = text; *at;) {
        if (tokenAt(at)) {
            memcpy(out, directory, directoryLength);
            out += directoryLength;
            at += kLauncherDirLength;
        } else {
            *out++ = *at++;
        }
    }
    *out = '\0';
    return expanded;
}

static char* nextWord() { return nextLine(nullptr, kWordDelimiters, &wordPosition); }

// addPath FIRST SEPARATOR LAST: sets the variable named by the first $ word to
// FIRST SEPARATOR LAST, dropping the separator when either side is absent.
static int addPath(const char* sourceName, const char* command)
{
    const char* first = nextWord();
    const char* separator = nextWord();
    const char* last = nextWord();
    if (!first || !separator || !last) {
        printError("%s: %s requires 3 parameters\n", sourceName, command);
        return -1;
    }
    const char* name;
    if (first[0] == '$')
        name = first + 1;
    else if (last[0] == '$')
        name = last + 1;
    else
        return 0;
    // The launcher's directory may begin either outer word.
    char* firstExpanded = first[0] == '$' ? nullptr : expandLauncherDir(first, false);
    char* lastExpanded = last[0] == '$' ? nullptr : expandLauncherDir(last, false);
    if (firstExpanded) first = firstExpanded;
    if (lastExpanded) last = lastExpanded;

    // A name holding "=" would set another variable than the one it names.
    bool badName = strchr(name, '=') != nullptr;
    const char* head = expandWord(first);
    const char* tail = expandWord(last);
    const char* parts[] = {name, head ? head : "", head && tail ? separator : "", tail ? tail : ""};
    size_t size = formatText(nullptr, 0, "%s=%s%s%s", parts[0], parts[1], parts[2], parts[3]) + 1;
    char* text = static_cast<char*>(malloc(size));
    trace("%s %s %s %s", command, head ? head : first, separator, tail ? tail : last);
    if (text) formatText(text, size, "%s=%s%s%s", parts[0], parts[1], parts[2], parts[3]);
    free(firstExpanded);
    free(lastExpanded);
    if (!text) {
        printError("%s: putenv(%s): %i\n", sourceName, "(null)", -1);
        return -1;
    }

    if (tracing) {
        const char* equals = strchr(text, '=');
        if (equals && equals[1] == '\0')
            trace("%s is removed", name);
        else
            trace("%s", text);
    }
    int status = badName ? -1 : envUpdate(text);
    if (status != 0) {
        printError("%s: putenv(%s): %i\n", sourceName, text, status);
        free(text);
        return status;
    }
    // The environment owns the text now; it may be the variable's very entry.
    return 0;
}

// echoError WORD...: prints the words, expanded, up to the line's end or the
// first $ word whose variable is unset; the words behind that are dispatched.
// The message is made whole, then written in one piece, so that nothing another
// process writes meanwhile lands inside it.
static void echoError(const char* sourceName)
{
    size_t used = formatText(nullptr, 0, "%s:", sourceName), capacity = used + 64;
    char* message = static_cast<char*>(malloc(capacity));
    if (message) formatText(message, capacity, "%s:", sourceName);
    for (const char* text = expandWord(nextWord()); text; text = expandWord(nextWord())) {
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

int runScript(char* script, CommandHandler handler)
{
    const char* sourceName = "?";
    bool branchFlag = true;
    char* linePosition = nullptr;
    const char* traceSetting = envLookup("LAUNCHSTAMP_TRACE");
    tracing = traceSetting && *traceSetting;

    for (char* line = nextLine(script, kLineDelimiters, &linePosition); line;
         line = nextLine(nullptr, kLineDelimiters, &linePosition)) {
        for (char* word = nextLine(line, kWordDelimiters, &wordPosition); word; word = nextWord()) {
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
                    printError("%s: missing { after %s %s\n", sourceName, word, variable);
                    return -1;
                }
                branchFlag = variable[0] == '$' && envLookup(variable + 1) != nullptr;
                trace("%s %s %s: %s", word, variable, brace, branchFlag ? "set" : "not set, the rest of the line is skipped");
                if (!branchFlag) break;
                continue;
            }
            if (sameWord(word, "}else{")) {
                trace("%s: %s", word, branchFlag ? "skipped with the rest of its line" : "runs the rest of its line");
                if (branchFlag) break;
                branchFlag = true;
                continue;
            }
            if (sameText(word, "}")) continue;
            if (sameWord(word, "addPath")) {
                int status = addPath(sourceName, word);
                if (status != 0) return status;
                continue;
            }
            if (sameWord(word, "echoError")) {
                echoError(sourceName);
                continue;
            }
            if (!handler) {
                printError("%s: %s is not supported\n", sourceName, word);
                return -1;
            }
            int status = handler(sourceName, word);
            if (status != 0) return status;
        }
    }
    return 0;
}
