// The C library's text routines the program calls most, in their smallest
// form: the Windows builds have no C library, and musl's are tuned for long
// texts, at half a kilobyte more in every launcher, for texts of a few dozen
// bytes. (The build keeps the compiler from turning these loops into calls.)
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
