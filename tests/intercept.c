/* Test fixture, preloaded into the dynamically linked build of the program:
   lets a test act at an exact moment inside it, and see its writes.
   LS_SWAP=FROM:TO   renames FROM to TO (an attacker's swap) once, at the first
                     moment a builder could be fooled by it: when it closes a file
                     it opened for writing by a name that ends in TO's last part,
                     or when it moves a file into place, whichever comes first.
   LS_WRITES=FILE    appends "FD BYTES" for every write to standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int swapped = 0;
static int watched = -1; /* a descriptor opened for writing on TO's name */

static void swapNow(void)
{
    const char* spec = getenv("LS_SWAP");
    if (swapped || !spec) return;
    swapped = 1;
    char from[4096];
    const char* colon = strchr(spec, ':');
    if (!colon || (size_t)(colon - spec) >= sizeof from) return;
    memcpy(from, spec, (size_t)(colon - spec));
    from[colon - spec] = '\0';
    syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, colon + 1, 0);
}

static int namesTarget(const char* path)
{
    const char* spec = getenv("LS_SWAP");
    const char* target = spec ? strrchr(spec, '/') : NULL;
    const char* base = strrchr(path, '/');
    return target && strcmp(base ? base + 1 : path, target + 1) == 0;
}

static void watch(int fd, const char* path, int flags)
{
    if (fd >= 0 && (flags & (O_WRONLY | O_RDWR)) && namesTarget(path)) watched = fd;
}

/* The routine this one stands in for. */
#define NEXT(name) if (!next) *(void**)&next = dlsym(RTLD_NEXT, name)

int open(const char* path, int flags, ...)
{
    static int (*next)(const char*, int, ...);
    NEXT("open");
    va_list arguments;
    va_start(arguments, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    int fd = next(path, flags, mode);
    watch(fd, path, flags);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    return open(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)
{
    static int (*next)(int, const char*, int, ...);
    NEXT("openat");
    va_list arguments;
    va_start(arguments, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    int fd = next(dir, path, flags, mode);
    watch(fd, path, flags);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    int mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, int) : 0;
    va_end(arguments);
    return openat(dir, path, flags, mode);
}

int close(int fd)
{
    static int (*next)(int);
    NEXT("close");
    int status = next(fd);
    if (fd == watched) {
        watched = -1;
        swapNow();
    }
    return status;
}

int rename(const char* from, const char* to)
{
    static int (*next)(const char*, const char*);
    NEXT("rename");
    swapNow();
    return next(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static int (*next)(int, const char*, int, const char*);
    NEXT("renameat");
    swapNow();
    return next(fromDir, from, toDir, to);
}

ssize_t write(int fd, const void* data, size_t size)
{
    static ssize_t (*next)(int, const void*, size_t);
    NEXT("write");
    const char* log = getenv("LS_WRITES");
    if (log && fd == 2) {
        char line[64];
        int length = snprintf(line, sizeof line, "%d %zu\n", fd, size);
        int out = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out >= 0) {
            syscall(SYS_write, out, line, (size_t)length);
            syscall(SYS_close, out);
        }
    }
    return next(fd, data, size);
}
