#pragma once

// Called for every command word that is not built in; may take further words or
// the rest of the line from the shared word tokenizer. 0 carries on, anything
// else ends the run with that value.
using CommandHandler = int (*)(const char* sourceName, char* word);

constexpr const char* kLineDelimiters = "\n\r";
constexpr const char* kWordDelimiters = " \t\n\r";

// Runs script (in place: its text is split with NULs). With checker, runs
// nothing: reads every line through, both sides of every test, and warns of
// what would stop a launcher or surprise the script's writer, one line each,
// prefixed with checker and the line number in original (the script as
// written, of which script is a copy); returns the number of warnings.
int runScript(char* script, CommandHandler handler, const char* checker = nullptr, const char* original = nullptr);

// While a script is checked: a warning of word (with words, when not empty, in
// question) and what is wrong; stops: the launcher would stop there.
void scriptWarning(const char* word, const char* words, const char* problem, bool stops);

// strtok_r semantics: splits text in place, position holds the continuation.
char* nextLine(char* text, const char* delimiters, char** position);

// "$NAME" gives NAME's value (or none when unset); any other word gives itself.
const char* expandWord(const char* word);

// The rest of the current line, continuing the shared word tokenizer: starts just
// behind the blank that ended the last word, keeps every later blank.
char* restOfLine();

// <launcherDir> stands for the directory of the launcher's own file (links
// resolved, no separator at its end): at the start of text, or with anywhere
// wherever it stands. Its letters' case does not count. Returns the expanded
// text on the heap, or none when nothing was expanded (or memory ran out).
char* expandLauncherDir(const char* text, bool anywhere);

// A path as ifexist, workDir: and exec take it: a leading $NAME (up to the first
// / or \) is NAME's value, a leading <launcherDir> the launcher's directory.
// Returns the expanded path on the heap, or none when nothing was expanded;
// *unset names an unset variable, on the heap (the path is then none).
char* expandPath(const char* text, char** unset);

// The brace that opens an ifexist's commands: the text's last "{" that stands
// as a word of its own; none when there is none.
char* lastBrace(char* text);

// With LAUNCHSTAMP_TRACE set to a non-empty value when the script started: a
// line "launchstamp[NAME]: ..." (NAME the launcher's file name) on standard
// error, in one write, control characters escaped. Nothing otherwise.
void trace(const char* format, ...);
bool traceOn();
