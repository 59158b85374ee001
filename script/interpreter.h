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
