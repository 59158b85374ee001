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

// The system calls themselves: the C library's forms fall back to a path in
// /proc for descriptors opened only as paths, which the program never hands
// them, and that fallback costs every launcher a routine of its own.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

int fchmod(int fd, mode_t mode) { return int(syscall(SYS_fchmod, fd, mode)); }

int fchown(int fd, uid_t owner, gid_t group) { return int(syscall(SYS_fchown, fd, owner, group)); }

int fchdir(int fd) { return int(syscall(SYS_fchdir, fd)); }

}  // extern "C"
