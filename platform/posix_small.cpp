// The C library routines the program calls most, in their smallest form, for
// the static build against musl: its own are tuned for long texts and cost
// every launcher half a kilobyte more, for texts of a few dozen bytes.
#include <string.h>

extern "C" {

size_t strlen(const char* text)
{
    const char* end = text;
    while (*end) ++end;
    return size_t(end - text);
}

char* strchr(const char* text, int value)
{
    for (;; ++text) {
        if (*text == char(value)) return const_cast<char*>(text);
        if (!*text) return nullptr;
    }
}

void* memchr(const void* data, int value, size_t length)
{
    const char* at = static_cast<const char*>(data);
    for (; length--; ++at)
        if (*at == char(value)) return const_cast<char*>(at);
    return nullptr;
}

}  // extern "C"
