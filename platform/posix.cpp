#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>  // rename
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/message.h"
#include "core/text.h"
#include "platform/platform.h"

extern char** environ;

// The slot of the entry whose name matches name[0..length) as a lookup would
// pick it: the exact spelling if present, otherwise the first that differs only
// in case.
static char** findEntry(const char* name, size_t length)
{
    char** folded = nullptr;
    for (char** entry = environ; entry && *entry; ++entry) {
        int match = entryMatch(*entry, name, length);
        if (match == 2) return entry;
        if (match == 1 && !folded) folded = entry;
    }
    return folded;
}

const char* envLookup(const char* name)
{
    size_t length = strlen(name);
    if (length == 0 || memchr(name, '=', length)) return nullptr;
    char** entry = findEntry(name, length);
    return entry ? *entry + length + 1 : nullptr;
}

// Updates change the table of entries as putenv and unsetenv do: the text
// becomes its variable's entry, a new variable gets a longer copy of the table,
// and a removal takes out every entry of that spelling. The table the program
// started with is never freed; a copy made here is, once replaced.
static char** ownTable = nullptr;

int envUpdate(char* text)
{
    char* equals = strchr(text, '=');
    if (!equals || equals == text) return -1;
    size_t length = size_t(equals - text);
    // Keep the spelling of the variable a lookup finds: "path=..." updates PATH.
    char** slot = findEntry(text, length);
    if (slot) memcpy(text, *slot, length);
    if (equals[1] == '\0') {
        char** kept = environ;
        for (char** entry = environ; entry && *entry; ++entry)
            if (entryMatch(*entry, text, length) != 2) *kept++ = *entry;
        if (kept) *kept = nullptr;
        free(text);  // nothing refers to a removal's text
        return 0;
    }
    if (slot) {
        *slot = text;
        return 0;
    }
    size_t count = 0;
    while (environ && environ[count]) ++count;
    char** table = static_cast<char**>(malloc((count + 2) * sizeof(char*)));
    if (!table) return -1;
    if (count > 0) memcpy(table, environ, count * sizeof(char*));
    table[count] = text;
    table[count + 1] = nullptr;
    free(ownTable);
    environ = ownTable = table;
    return 0;
}

static long readHandle(Input* input, char* buffer, size_t size)
{
    for (;;) {
        ssize_t got = read(int(input->handle), buffer, size);
        if (got >= 0 || errno != EINTR) return long(got);
    }
}

int inputOpen(Input* input, const char* name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    *input = Input{readHandle, fd};
    return fd < 0 ? errno : 0;
}

int selfImageOpen(Input* input, const char* argv0)
{
    static const char kProcImage[] = "/proc/self/exe";
    return inputOpen(input, access(kProcImage, R_OK) == 0 ? kProcImage : argv0);
}

void inputClose(Input* input) { close(int(input->handle)); }

Input standardInput() { return Input{readHandle, 0}; }

int putStandard(int stream, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t put = write(stream, data, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        data += put;
        length -= size_t(put);
    }
    return 0;
}

const char* errorText(int error)
{
    // The errors the program's file, environment and exec calls can meet, in
    // the wording of the common C libraries.
    static const CodeText kTexts[] = {
        {EPERM, "Operation not permitted"},
        {ENOENT, "No such file or directory"},
        {EIO, "Input/output error"},
        {E2BIG, "Argument list too long"},
        {ENOEXEC, "Exec format error"},
        {EBADF, "Bad file descriptor"},
        {ENOMEM, "Cannot allocate memory"},
        {EACCES, "Permission denied"},
        {EBUSY, "Device or resource busy"},
        {EEXIST, "File exists"},
        {ENOTDIR, "Not a directory"},
        {EISDIR, "Is a directory"},
        {EINVAL, "Invalid argument"},
        {ENFILE, "Too many open files in system"},
        {EMFILE, "Too many open files"},
        {ETXTBSY, "Text file busy"},
        {EFBIG, "File too large"},
        {ENOSPC, "No space left on device"},
        {EROFS, "Read-only file system"},
        {ENAMETOOLONG, "File name too long"},
        {ELOOP, "Too many levels of symbolic links"},
        {EDQUOT, "Disk quota exceeded"},
    };
    if (const char* text = textFor(kTexts, error)) return text;
    static char text[32];
    formatText(text, sizeof text, "Unknown error %i", error);
    return text;
}

// The file that name leads to through any chain of symbolic links, as a heap
// text; a relative link counts from the link's own directory. None, with errno
// set, when the chain cannot be read or does not end.
static char* linkTarget(const char* name)
{
    char* path = strdup(name);
    for (int links = 0; path; ++links) {
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof target);
        if (length < 0 && errno == EINVAL) return path;  // not a link: the file itself
        int error = length < 0 ? errno : links == 40 ? ELOOP : size_t(length) == sizeof target ? ENAMETOOLONG : 0;
        size_t keep = 0;  // the directory part of path that a relative target sits in
        if (error == 0 && target[0] != '/')
            if (const char* slash = strrchr(path, '/')) keep = size_t(slash - path) + 1;
        char* next = error == 0 ? static_cast<char*>(malloc(keep + size_t(length) + 1)) : nullptr;
        if (next) {
            memcpy(next, path, keep);
            memcpy(next + keep, target, size_t(length));
            next[keep + size_t(length)] = '\0';
        } else if (error == 0) {
            error = ENOMEM;
        }
        free(path);
        path = next;
        errno = error;
    }
    if (errno == 0) errno = ENOMEM;
    return nullptr;
}

int outputOpen(OutputFile* output, const char* name)
{
    *output = OutputFile{};
    struct stat info;
    if (stat(name, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        if (!S_ISREG(info.st_mode)) {
            // A device or pipe cannot be replaced; it is written as it stands.
            int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) return errno;
            output->handle = fd;
            output->open = true;
            return 0;
        }
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        close(fd);
        // Through a symbolic link the file it names is replaced, not the link.
        output->finalName = linkTarget(name);
        if (!output->finalName) return errno;
    } else if (errno != ENOENT) {
        return errno;
    } else {
        output->finalName = strdup(name);
        if (!output->finalName) return ENOMEM;
    }

    size_t room = strlen(output->finalName) + 32;
    output->tempName = static_cast<char*>(malloc(room));
    if (!output->tempName) {
        free(output->finalName);
        *output = OutputFile{};
        return ENOMEM;
    }
    // Mode 0777 through the umask: the launcher is runnable, as a linker's output.
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        formatText(output->tempName, room, "%s.%li-%u.tmp", output->finalName, long(getpid()), attempt);
        fd = open(output->tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int error = errno;
        free(output->tempName);
        free(output->finalName);
        *output = OutputFile{};
        return error;
    }
    output->handle = fd;
    output->open = true;
    return 0;
}

size_t outputWrite(OutputFile* output, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t put = write(int(output->handle), data + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            break;
        }
        done += size_t(put);
    }
    return done;
}

static void release(OutputFile* output)
{
    free(output->tempName);
    free(output->finalName);
    *output = OutputFile{};
}

int outputCommit(OutputFile* output)
{
    int fd = int(output->handle);
    if (!output->tempName) {
        int status = close(fd);
        release(output);
        return status == 0 ? 0 : -1;
    }
    // On disk before it replaces anything: a crash leaves the old file or the new.
    int status = fsync(fd) == 0 ? 0 : -1;
    int error = errno;
    if (close(fd) != 0 && status == 0) {
        status = -1;
        error = errno;
    }
    if (status == 0 && rename(output->tempName, output->finalName) != 0) {
        status = -1;
        error = errno;
    }
    if (status != 0) unlink(output->tempName);
    release(output);
    errno = error;
    return status;
}

void outputDiscard(OutputFile* output)
{
    if (!output->open) return;
    close(int(output->handle));
    if (output->tempName) unlink(output->tempName);
    release(output);
}

void makeOwnerWritable(const char* name)
{
    struct stat info;
    if (stat(name, &info) == 0 && S_ISREG(info.st_mode)) chmod(name, (info.st_mode & 07777) | S_IRUSR | S_IWUSR);
}

int startProgram(const char* sourceName, const char* program, char** argv)
{
    // The launcher becomes the program: its caller sees the program's pid, exit
    // status and signals directly. No search along PATH, as on Windows.
    int error = ENOENT;
    if (program) {
        execv(program, argv);
        error = errno;
    }
    printError("%s: execv(%s): %s\n", sourceName, program, errorText(error));
    return error == ENOENT ? 127 : 126;
}

bool isOwnImage(const char* path)
{
    // The name this process was started by, as the kernel passed it: a plain
    // path lookup, several times cheaper than one through /proc, and every
    // launch pays for it.
    const char* self = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat program, own;
    return stat(path, &program) == 0 && stat(self ? self : "/proc/self/exe", &own) == 0 &&
           program.st_dev == own.st_dev && program.st_ino == own.st_ino;
}
