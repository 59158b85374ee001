#pragma once

// Called for every command word that is not built in; may take further words or
// the rest of the line from the shared word tokenizer. 0 carries on, anything
// else ends the run with that value.
using CommandHandler = int (*)(const char* sourceName, char* word);

constexpr const char* kLineDelimiters = "\n\r";
constexpr const char* kWordDelimiters = " \t\n\r";

int runScript(char* script, CommandHandler handler);

// strtok_r semantics: splits text in place, position holds the continuation.
char* nextLine(char* text, const char* delimiters, char** position);

// "$NAME" gives NAME's value (or none when unset); any other word gives itself.
const char* expandWord(const char* word);

// The rest of the current line, continuing the shared word tokenizer: starts just
// behind the blank that ended the last word, keeps every later blank.
char* restOfLine();

// <launcherDir> stands for the directory of the launcher's own file (links
// resolved, no separator at its end): at the start of text, and with everyWord
// also at the start of each word in it (behind a blank, or a blank and a
// double quote). Its letters' case does not count; anywhere else it is as
// written. Returns the expanded text on the heap, or none when nothing was
// expanded (or memory ran out).
char* expandLauncherDir(const char* text, bool everyWord);

// With LAUNCHSTAMP_TRACE set to a non-empty value when the script started: a
// line "launchstamp: ..." on standard error, in one write. Nothing otherwise.
void trace(const char* format, ...);
bool traceOn();
