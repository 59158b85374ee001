/*
 * Formats messages with a small subset of printf: %s, %d, %i and %u, each with an optional l, plus
 * %%. Every writer goes through Output. When Output has a sink, it flushes its buffer to the sink
 * each time the buffer fills. formatText has no sink, so it keeps what fits and counts the rest,
 * and returns the full length as snprintf does. printError and printTo format into a 1024-byte
 * stack buffer and write out what remains at the end.
 */
#include "core/message.h"

#include <stdio.h>
#include <string.h>

namespace {

// Collects output in a buffer and hands it to a sink whenever the buffer fills.
struct Output {
    char* text;
    size_t size;
    size_t used = 0;
    size_t total = 0;
    FILE* sink = nullptr;  // none: keep what fits and count the rest

    void put(const char* from, size_t length)
    {
        total += length;
        while (length > 0) {
            size_t room = size - used;
            if (room == 0) {
                // With no sink the rest is dropped, but total already includes it.
                if (!sink) return;
                fwrite(text, 1, used, sink);
                used = 0;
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

void putNumber(Output& out, long value, bool isUnsigned)
{
    // Room for the 20 digits of a 64-bit unsigned long plus a sign.
    char digits[24];
    char* at = digits + sizeof digits;
    // Negating in unsigned arithmetic works for the most negative long too. For example, -5 gives
    // magnitude 5, and the '-' is added in front afterwards.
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
        // Only a single l is understood; flags, widths and precisions are not parsed and fall to
        // the default case.
        bool isLong = *at == 'l';
        if (isLong) ++at;
        switch (*at) {
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (!text) text = "(null)";
            out.put(text, strlen(text));
            break;
        }
        case 'i':
        case 'd':
            putNumber(out, isLong ? va_arg(arguments, long) : va_arg(arguments, int), false);
            break;
        case 'u':
            putNumber(out, long(isLong ? va_arg(arguments, unsigned long) : va_arg(arguments, unsigned)), true);
            break;
        case '%':
            out.put("%", 1);
            break;
        default:  // not used by the program's messages
            return;
        }
        ++at;
    }
}

}  // namespace

size_t formatText(char* text, size_t size, const char* pattern, ...)
{
    // One byte is kept for the NUL. For example, size 8 with an 11-character text stores 7
    // characters and returns 11. Size 0 stores nothing.
    Output out{text, size > 0 ? size - 1 : 0};
    va_list arguments;
    va_start(arguments, pattern);
    format(out, pattern, arguments);
    va_end(arguments);
    if (size > 0) text[out.used] = '\0';
    return out.total;
}

static void print(FILE* stream, const char* pattern, va_list arguments)
{
    char buffer[1024];
    Output out{buffer, sizeof buffer};
    out.sink = stream;
    format(out, pattern, arguments);
    fwrite(buffer, 1, out.used, stream);
}

void printError(const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    print(stderr, pattern, arguments);
    va_end(arguments);
}

void printTo(FILE* stream, const char* pattern, ...)
{
    va_list arguments;
    va_start(arguments, pattern);
    print(stream, pattern, arguments);
    va_end(arguments);
}
