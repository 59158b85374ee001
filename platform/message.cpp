/*
 * Formats printf-style messages (%s, %d, %i and %u, each optionally with l, and %%) into a
 * caller's buffer, a heap block sized to fit, or a standard stream. Every path feeds format into
 * an Output. Without a sink, Output keeps what fits and only counts the rest. With a sink, it
 * flushes its buffer to the stream each time the buffer fills. In escaping mode, control
 * characters in %s texts are written as C escapes. Stream printing keeps the first write error and
 * reports it only for standard output.
 */
#include "platform/message.h"

#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

namespace {

// Collects output in a buffer and hands it to a sink whenever the buffer fills.
struct Output {
    char* text;
    size_t size;
    size_t used = 0;
    size_t total = 0;
    int sink = 0;     // a standard stream; none: keep what fits and count the rest
    int error = 0;    // the first failed write's
    bool escape = false;  // %s texts with their control characters escaped

    void flush()
    {
        int failed = putStandard(sink, text, used);
        // Only the first failure is kept, so a later successful write cannot hide it.
        if (!error) error = failed;
        used = 0;
    }

    void put(const char* from, size_t length)
    {
        // Every byte offered is counted, even bytes dropped below, so formatList returns the full
        // formatted length as snprintf does.
        total += length;
        while (length > 0) {
            size_t room = size - used;
            if (room == 0) {
                // With no sink, the bytes past the buffer's end are dropped; they were already
                // counted above.
                if (!sink) return;
                flush();
                room = size;
            }
            size_t take = length < room ? length : room;
            memcpy(text + used, from, take);
            used += take;
            from += take;
            length -= take;
        }
    }
};

// A control character as C writes it in a string: a line stays one line, and
// no value reaches a terminal as a command.
void putEscaped(Output& out, const char* text)
{
    for (; *text; ++text) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c >= 0x20 && c != 0x7f) {
            out.put(text, 1);
            continue;
        }
        // For example, 0x1b becomes the four bytes \x1b, while newline, tab and return take their
        // two-byte forms \n, \t and \r. Bytes from 0x80 up pass through unchanged.
        char code[4] = {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
        if (c == '\n' || c == '\t' || c == '\r') code[1] = c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
        out.put(code, code[1] == 'x' ? 4 : 2);
    }
}

void putNumber(Output& out, long value, bool isUnsigned)
{
    char digits[24];
    char* at = digits + sizeof digits;
    // Negating in unsigned arithmetic keeps the most negative long from overflowing. For -42 the
    // magnitude is 42; the digits are written back to front, then the '-' goes in front of them.
    unsigned long magnitude = isUnsigned || value >= 0 ? static_cast<unsigned long>(value)
                                                       : 0ul - static_cast<unsigned long>(value);
    do {
        *--at = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0);
    if (!isUnsigned && value < 0) *--at = '-';
    out.put(at, size_t(digits + sizeof digits - at));
}

void format(Output& out, const char* format, va_list arguments)
{
    for (const char* at = format; *at;) {
        const char* plain = strchr(at, '%');
        if (!plain) plain = at + strlen(at);
        out.put(at, size_t(plain - at));
        if (!*plain) break;
        at = plain + 1;
        bool isLong = *at == 'l';
        if (isLong) ++at;
        switch (*at) {
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (!text) text = "(null)";
            if (out.escape)
                putEscaped(out, text);
            else
                out.put(text, strlen(text));
            break;
        }
        case 'i':
        case 'd':
            putNumber(out, isLong ? va_arg(arguments, long) : va_arg(arguments, int), false);
            break;
        case 'u':
            // The unsigned value travels as a long and is cast back to unsigned long in putNumber,
            // so its bits are kept.
            putNumber(out, long(isLong ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned)), true);
            break;
        case '%':
            out.put("%", 1);
            break;
        // Formatting stops here: the rest of the pattern and its arguments are ignored.
        default:  // not used by the program's messages
            return;
        }
        ++at;
    }
}

}  // namespace

size_t formatList(char* text, size_t size, const char* pattern, va_list arguments, bool escape)
{
    // One byte is held back for the NUL. With size 0 nothing is written, which is how heapList
    // measures with a null text.
    Output out{text, size > 0 ? size - 1 : 0};
    out.escape = escape;
    format(out, pattern, arguments);
    if (size > 0) text[out.used] = '\0';
    return out.total;
}

size_t formatText(char* text, size_t size, const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    size_t total = formatList(text, size, pattern, arguments);
    va_end(arguments);
    return total;
}

static char* heapList(const char* pattern, va_list arguments, bool escape)
{
    va_list counted;
    // The copy is needed because measuring consumes the arguments, and the second pass must start
    // again from the first one.
    va_copy(counted, arguments);
    // The extra byte is for the NUL that formatList writes.
    size_t size = formatList(nullptr, 0, pattern, counted, escape) + 1;
    va_end(counted);
    char* text = static_cast<char*>(malloc(size));
    if (text) formatList(text, size, pattern, arguments, escape);
    return text;
}

char* formatHeap(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    char* text = heapList(pattern, arguments, false);
    va_end(arguments);
    return text;
}

char* formatEscaped(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    char* text = heapList(pattern, arguments, true);
    va_end(arguments);
    return text;
}

int reportOutput(int stream, int error)
{
    // Failures on other streams are returned to the caller without a message.
    if (stream == 1 && error != 0) reportError("standard output", error);
    return error;
}

static int print(int stream, const char* pattern, va_list arguments, bool escape = false)
{
    char buffer[1024];
    Output out{buffer, sizeof buffer};
    out.sink = stream;
    out.escape = escape;
    format(out, pattern, arguments);
    // Sends whatever is left in the last, partly filled buffer.
    out.flush();
    reportOutput(stream, out.error);
    return out.error;
}

void printError(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    print(2, pattern, arguments);
    va_end(arguments);
}

void printEscaped(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    print(2, pattern, arguments, true);
    va_end(arguments);
}

int printTo(int stream, const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    int error = print(stream, pattern, arguments);
    va_end(arguments);
    return error;
}

void reportError(const char* name, int error)
{
    const char* text = errorText(error);
    // An empty name prints the bare error text with no prefix.
    if (name[0] == '\0')
        printError("%s\n", text);
    else
        printError("%s: %s\n", name, text);
}
