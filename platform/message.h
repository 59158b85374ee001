#pragma once
#include <stdarg.h>
#include <stddef.h>

// The program's own small formatter, for the few conversions its messages use:
// %s (an absent text prints as "(null)"), %i, %li, %lu and %%. It keeps the
// runtime's general printf, and its floating-point machinery, out of the image.

// Formats into text (always NUL-terminated when size > 0); returns the full length.
size_t formatText(char* text, size_t size, const char* format, ...);
// escape: control characters in %s texts are shown as \n, \t, \r or \xHH.
size_t formatList(char* text, size_t size, const char* format, va_list arguments, bool escape = false);

// The formatted text on the heap (the caller frees it); none when memory runs out.
char* formatHeap(const char* format, ...);
// The same with control characters in %s texts escaped.
char* formatEscaped(const char* format, ...);

// Prints a message on standard error; a message is written whole, not in pieces,
// unless it is longer than the formatting buffer.
void printError(const char* format, ...);

// The same with control characters in %s texts escaped: for texts that come
// from outside (variables, arguments, scripts) in lines that must stay lines.
void printEscaped(const char* format, ...);

// The same on standard output (1) or error (2): 0, or the error number of a
// failed write (one to standard output is reported).
int printTo(int stream, const char* format, ...);
// Reports error, a failed write to stream, when stream is standard output (1),
// naming it; returns error.
int reportOutput(int stream, int error);

// The error report: name, ": " (both left out for an empty name), the system's
// text for error and a newline, on standard error.
void reportError(const char* name, int error);
