#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>  // renameat
#include <dirent.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/message.h"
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
        if (got >= 0 || (errno != EINTR && errno != EAGAIN)) return long(got);
        // Non-blocking input (a shell's or a caller's choice): wait for it.
        pollfd ready{int(input->handle), POLLIN, 0};
        if (errno == EAGAIN && poll(&ready, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

int inputOpen(Input* input, const char* name)
{
    // Program files only: opening a fifo does not wait for a writer, and a
    // fifo or device is refused before anything is read from it.
    int fd = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    *input = Input{readHandle, fd};
    if (fd < 0) return errno;
    struct stat info;
    int error = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (error != 0) close(fd);
    return error;
}

int selfImageOpen(Input* input, const char* argv0, const char** name)
{
    if (name) *name = argv0;
    if (inputOpen(input, "/proc/self/exe") == 0) return 0;
    // Without /proc: the name the kernel was given at exec, which leads to the
    // file whatever argv[0] says, as long as the process has not moved.
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started && inputOpen(input, started) == 0) {
        if (name) *name = started;
        return 0;
    }
    // Then argv[0], found along PATH as the shell found it when it holds no slash.
    const char* search = strchr(argv0, '/') ? nullptr : envLookup("PATH");
    for (const char* dir = search; dir;) {
        const char* end = strchr(dir, ':');
        size_t length = end ? size_t(end - dir) : strlen(dir);
        size_t nameLength = strlen(argv0);
        char* candidate = static_cast<char*>(malloc(length + nameLength + 3));
        if (candidate) {
            size_t at = 0;
            if (length == 0) candidate[at++] = '.';  // an empty entry: the current directory
            memcpy(candidate + at, dir, length);
            at += length;
            candidate[at++] = '/';
            memcpy(candidate + at, argv0, nameLength + 1);
        }
        if (candidate && access(candidate, X_OK) == 0 && inputOpen(input, candidate) == 0) {
            if (name) *name = candidate;  // kept for the messages of this run
            return 0;
        }
        free(candidate);
        dir = end ? end + 1 : nullptr;
    }
    return inputOpen(input, argv0);
}

void inputClose(Input* input) { close(int(input->handle)); }

Input standardInput() { return Input{readHandle, 0}; }

int putStored(int stream, const char* data, size_t length) { return putStandard(stream, data, length); }

char* launcherScript(char* block) { return block; }

const char* terminalEndOfInput() { return isatty(0) ? "Ctrl-D" : nullptr; }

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
    static constexpr CodeText kTexts[] = {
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
        {ENXIO, "No such device or address"},
        {EAGAIN, "Resource temporarily unavailable"},
        {EPIPE, "Broken pipe"},
        {ENOTSOCK, "Socket operation on non-socket"},
        {EOPNOTSUPP, "Operation not supported"},
        {ENOTCONN, "Transport endpoint is not connected"},
    };
    static constexpr auto kPacked = packTexts<packedSize(kTexts)>(kTexts);
    if (const char* text = textFor(kPacked.bytes, error)) return text;
    static char text[32];
    formatText(text, sizeof text, "Unknown error %i", error);
    return text;
}

// The file that name leads to through any chain of symbolic links, as a heap
// text; a relative link counts from the link's own directory. None, with errno
// set, when the chain cannot be read or does not end, or leads through a link
// that the kernel would not follow either: one in a sticky directory that
// others may write, owned neither by the follower nor by the directory's owner.
static char* followLinks(const char* name)
{
    char* path = strdup(name);
    for (int links = 0; path; ++links) {
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof target);
        if (length < 0 && errno == EINVAL) return path;  // not a link: the file itself
        if (length < 0 && errno == ENOENT) return path;  // nothing there: the file to create
        int error = length < 0 ? errno : links == 40 ? ELOOP : size_t(length) == sizeof target ? ENAMETOOLONG : 0;
        const char* slash = strrchr(path, '/');
        size_t keep = slash ? size_t(slash - path) + 1 : 0;  // the link's directory, with its slash
        if (error == 0) {
            struct stat link, directory;
            char* dir = strndup(path, keep ? keep : 1);
            if (!dir) error = ENOMEM;
            if (dir && !keep) dir[0] = '.';
            if (dir && lstat(path, &link) == 0 && stat(dir, &directory) == 0 && (directory.st_mode & S_ISVTX) &&
                (directory.st_mode & S_IWOTH) && link.st_uid != geteuid() && link.st_uid != directory.st_uid)
                error = EACCES;
            free(dir);
        }
        if (target[0] == '/') keep = 0;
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

// Letters for a temporary name: from the kernel's random source, or, where it
// has none, from the process and the address space's layout. A name taken
// already is passed by.
static void randomLetters(char* into, size_t count)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned long long mix = 0;
    unsigned char bytes[16];
    if (count > sizeof bytes || getrandom(bytes, count, GRND_NONBLOCK) != ssize_t(count)) {
        if (mix == 0) mix = (unsigned long long)getpid() << 32 ^ (unsigned long long)(uintptr_t)bytes;
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        for (size_t i = 0; i < count && i < sizeof bytes; ++i) bytes[i] = (unsigned char)(mix >> (4 * i));
    }
    for (size_t i = 0; i < count; ++i) into[i] = kLetters[bytes[i % sizeof bytes] % (sizeof kLetters - 1)];
}

// A short random name for a file made beside the output: ".ls-" and 8 letters,
// so that any output name the file system takes leaves room for it.
constexpr size_t kTempNameSize = 13;

static void makeTempName(char* name)
{
    memcpy(name, ".ls-", 4);
    randomLetters(name + 4, 8);
    name[12] = '\0';
}

// Tries make (an openat or linkat with O_EXCL's meaning) under fresh random
// names in name until one is not taken: its result, or -1 with errno set.
template <typename Make>
static int underFreshName(char* name, Make make)
{
    int result = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        makeTempName(name);
        if ((result = make(name)) >= 0 || errno != EEXIST) break;
    }
    return result;
}

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

// The kernel's name for an open file, for linking an unnamed one into place.
static void descriptorPath(char* into, size_t size, int fd) { formatText(into, size, "/proc/self/fd/%i", fd); }

// The copy's own new file in directory: unnamed where the file system allows
// (a build killed at any point leaves nothing behind) and /proc lets it be
// linked into place later; otherwise under a random name.
static int createCopy(OutputFile* output, int directory)
{
#ifdef O_TMPFILE
    if (access("/proc/self/fd", X_OK) == 0) {
        int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0777);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
#endif
    output->tempName = static_cast<char*>(malloc(kTempNameSize));
    if (!output->tempName) {
        errno = ENOMEM;
        return -1;
    }
    int fd = underFreshName(output->tempName, [directory](const char* name) {
        return openat(directory, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    });
    if (fd < 0) {
        int error = errno;
        free(output->tempName);
        output->tempName = nullptr;
        errno = error;
    }
    return fd;
}

// A file aside, for a copy that is to be written over the output in place:
// unnamed in the temporary directory.
static int createAside()
{
    const char* dir = envLookup("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
#ifdef O_TMPFILE
    int fd = openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    int directory = openat(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return -1;
    char name[kTempNameSize];
    int aside = underFreshName(name, [directory](const char* fresh) {
        int made = openat(directory, fresh, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made >= 0) unlinkat(directory, fresh, 0);
        return made;
    });
    int error = errno;
    close(directory);
    errno = error;
    return aside;
}

static void release(OutputFile* output)
{
    if (output->directory >= 0) close(int(output->directory));
    if (output->target >= 0) close(int(output->target));
    free(output->tempName);
    free(output->finalName);
    free(output->problem);
    *output = OutputFile{};
    output->handle = output->directory = output->target = -1;
}

int outputOpen(OutputFile* output, const char* name)
{
    *output = OutputFile{};
    output->handle = output->directory = output->target = -1;
    // Links are followed once, here; from then on everything happens inside the
    // directory so found, held open, and nothing is looked up by path again.
    char* path = followLinks(name);
    if (!path) return errno;
    char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (*base == '\0') {
        // "name/" names a folder: one that is there, or none at all.
        struct stat info;
        int error = stat(path, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : ENOTDIR;
        free(path);
        return error;
    }
    if (slash == path) base = path + 1;
    if (slash) *slash = '\0';
    const char* dirName = !slash ? "." : slash == path ? "/" : path;
    int error = 0;
    int directory = openat(AT_FDCWD, dirName, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) error = errno == ENOTDIR ? ENOENT : errno;
    output->directory = directory;
    output->finalName = error ? nullptr : strdup(base);
    if (!error && !output->finalName) error = ENOMEM;

    struct stat info;
    if (!error && fstatat(directory, base, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            error = ELOOP;  // a link appeared where none was a moment ago
        } else if (S_ISDIR(info.st_mode)) {
            error = EISDIR;
        } else if (!S_ISREG(info.st_mode)) {
            // A device or pipe cannot be replaced; it is written as it stands.
            int fd = openat(directory, base, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) error = errno;
            free(path);
            release(output);
            if (error) return error;
            output->handle = fd;
            output->open = true;
            return 0;
        } else {
            // The file that is checked is the file that is replaced: this very
            // one, opened as a writer would open it, and refused as it would be.
            int fd = openat(directory, base, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || fstat(fd, &info) != 0) error = errno;
            output->target = fd;
            output->replacing = true;
            output->mode = info.st_mode & 01777;  // less set-user-ID and set-group-ID
            output->owner = long(info.st_uid);
            output->group = long(info.st_gid);
        }
    } else if (!error && errno != ENOENT) {
        error = errno;
    }
    int fd = error ? -1 : createCopy(output, directory);
    if (!error && fd < 0) {
        error = errno;
        // The directory takes no new file, but the file itself may be written.
        if (output->target >= 0 && (error == EACCES || error == EPERM || error == EROFS)) {
            fd = createAside();
            if (fd >= 0) {
                error = 0;
                output->inPlace = true;
            }
        }
        if (fd < 0) output->problem = strdup(dirName);
    }
    free(path);
    if (error) {
        char* problem = output->problem;
        output->problem = nullptr;
        release(output);
        output->problem = problem;
        return error;
    }
    output->handle = fd;
    output->open = true;
    return 0;
}

// Writes all of data to fd or fails: the count written, with errno set when short.
static size_t writeAll(int fd, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t put = write(fd, data + done, length - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            break;
        }
        done += size_t(put);
    }
    return done;
}

size_t outputWrite(OutputFile* output, const char* data, size_t length)
{
    return writeAll(int(output->handle), data, length);
}

// Takes room for size bytes in target, whose old content is oldSize bytes long:
// 0, or -1 with errno set and the old content as it was. Where the file system
// reserves no room (ext2, for one), zeros are written into the old file's holes
// (which read as zeros already) and past its old end; the file is cut back to
// its old length when that fails.
static int reserveRoom(int target, off_t oldSize, off_t size)
{
    if (fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    char zeros[4096] = {};  // on the stack: a constant would take its size in the file
    int error = 0;
    for (off_t at = 0; at < size && error == 0;) {
        // The next stretch without data: a hole, or the room past the old end.
        off_t hole = at < oldSize ? lseek(target, at, SEEK_HOLE) : at;
        off_t data = hole >= 0 && hole < oldSize ? lseek(target, hole, SEEK_DATA) : size;
        if (data < 0 && errno == ENXIO) data = size;  // a hole to the old end
        if (hole < 0 || data < 0) error = errno;
        if (data > size) data = size;
        while (error == 0 && hole < data) {
            size_t take = data - hole < off_t(sizeof zeros) ? size_t(data - hole) : sizeof zeros;
            ssize_t put = pwrite(target, zeros, take, hole);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) error = put == 0 ? ENOSPC : errno;
            hole += put > 0 ? put : 0;
        }
        at = data;
    }
    if (error == 0 && fsync(target) == 0) return 0;
    if (error == 0) error = errno;
    if (ftruncate(target, oldSize) != 0) error = errno;
    errno = error;
    return -1;
}

// Writes what fd holds over target, from its start: 0, or -1 with errno set.
// Room for the new content is taken first, so that a full disk fails before a
// byte of the old is written over; the old file is not cut short beforehand,
// but only to the new length at the end. What a kill in between leaves is part
// old, part new.
static int writeOver(int target, int fd)
{
    char chunk[8192];
    struct stat copy, old;
    if (fstat(fd, &copy) != 0 || fstat(target, &old) != 0 || lseek(fd, 0, SEEK_SET) != 0) return -1;
    if (reserveRoom(target, old.st_size, copy.st_size) != 0) return -1;
    // The new content is nobody's set-user-ID or set-group-ID program.
    if ((old.st_mode & 06000) && fchmod(target, old.st_mode & 01777) != 0 && errno != EPERM) return -1;
    if (lseek(target, 0, SEEK_SET) != 0) return -1;
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (writeAll(target, chunk, size_t(got)) != size_t(got)) return -1;
    }
    if (ftruncate(target, copy.st_size) != 0) return -1;
    return fsync(target);
}

// Puts the finished unnamed or temporary copy in place of the output: 0, or -1
// with errno set.
static int moveIntoPlace(OutputFile* output, int fd)
{
    int directory = int(output->directory);
    if (!output->tempName) {
        char self[32];
        descriptorPath(self, sizeof self, fd);
        if (!output->replacing && linkat(AT_FDCWD, self, directory, output->finalName, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (!output->replacing && errno != EEXIST) return -1;
        output->tempName = static_cast<char*>(malloc(kTempNameSize));
        if (!output->tempName) return errno = ENOMEM, -1;
        int linked = underFreshName(output->tempName, [&](const char* name) {
            return linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW);
        });
        if (linked != 0) {
            int error = errno;
            free(output->tempName);
            output->tempName = nullptr;
            return errno = error, -1;
        }
    }
    if (renameat(directory, output->tempName, directory, output->finalName) == 0) return 0;
    // A mount point (a bound file), or another user's file in a sticky folder,
    // cannot be replaced, but may be written.
    if ((errno == EBUSY || errno == EXDEV || errno == EPERM || errno == EACCES) && output->target >= 0 &&
        writeOver(int(output->target), fd) == 0) {
        unlinkat(directory, output->tempName, 0);
        return 0;
    }
    return -1;
}

int outputCommit(OutputFile* output)
{
    int fd = int(output->handle);
    int status = 0, error = 0;
    if (output->directory < 0) {  // a device or pipe
        status = close(fd) == 0 ? 0 : -1;
        error = errno;
    } else if (output->inPlace) {
        status = writeOver(int(output->target), fd);
        error = errno;
        close(fd);
    } else {
        // The copy takes the replaced file's mode and, where allowed, its owner;
        // a new file is runnable (0777 through the umask) and its owner's to write.
        struct stat info;
        if (output->replacing && geteuid() == 0 && fchown(fd, uid_t(output->owner), gid_t(output->group)) != 0)
            status = -1;
        if (status == 0 && fstat(fd, &info) != 0) status = -1;
        if (status == 0 && fchmod(fd, output->replacing ? output->mode : (info.st_mode & 0777) | S_IRUSR | S_IWUSR) != 0)
            status = -1;
        // On disk before it replaces anything: a crash leaves the old file or the new.
        if (status == 0 && fsync(fd) != 0) status = -1;
        if (status == 0) status = moveIntoPlace(output, fd);
        error = errno;
        if (close(fd) != 0 && status == 0) {
            status = -1;
            error = errno;
        }
        if (status != 0 && output->tempName) unlinkat(int(output->directory), output->tempName, 0);
    }
    release(output);
    errno = error;
    return status;
}

void removeLeftovers(OutputFile* output)
{
    int directory = int(output->directory);
    struct stat copy, info;
    // The copy was just written: its time is now, its size a launcher's.
    if (directory < 0 || fstat(int(output->handle), &copy) != 0) return;
    int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    alignas(dirent) char entries[4096];
    for (long got; listing >= 0 && (got = getdents64(listing, reinterpret_cast<dirent*>(entries), sizeof entries)) > 0;) {
        for (long at = 0; at < got; at += reinterpret_cast<dirent*>(entries + at)->d_reclen) {
            const char* name = reinterpret_cast<dirent*>(entries + at)->d_name;
            bool ours = strlen(name) == kTempNameSize - 1 && memcmp(name, ".ls-", 4) == 0;
            for (size_t i = 4; ours && name[i]; ++i)
                ours = (name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9');
            if (ours && fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                info.st_uid == geteuid() && info.st_mtime < copy.st_mtime - 60 && info.st_size == copy.st_size)
                unlinkat(directory, name, 0);
        }
    }
    if (listing >= 0) close(listing);
}

void outputDiscard(OutputFile* output)
{
    if (!output->open) {
        free(output->problem);
        output->problem = nullptr;
        return;
    }
    close(int(output->handle));
    if (output->tempName && output->directory >= 0) unlinkat(int(output->directory), output->tempName, 0);
    release(output);
}

bool isStandardInput(const char* name)
{
    struct stat input, output;
    return fstat(0, &input) == 0 && S_ISREG(input.st_mode) && stat(name, &output) == 0 &&
           input.st_dev == output.st_dev && input.st_ino == output.st_ino;
}

bool isSameFile(const char* first, const char* second)
{
    struct stat one, other;
    return stat(first, &one) == 0 && stat(second, &other) == 0 && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The words of an arguments text: split at blanks and tabs, a pair of double
// quotes grouping a word with blanks in it (the quotes are not kept). Written
// into words (NUL-terminated, one after another) when given; returns the count.
static size_t splitWords(const char* text, char* words)
{
    size_t count = 0;
    for (const char* at = text;;) {
        while (*at == ' ' || *at == '\t') ++at;
        if (!*at) return count;
        ++count;
        for (bool quoted = false; *at && (quoted || (*at != ' ' && *at != '\t')); ++at) {
            if (*at == '"')
                quoted = !quoted;
            else if (words)
                *words++ = *at;
        }
        if (words) *words++ = '\0';
    }
}

int startProgram(const char* sourceName, const char* program, char** argv, const char* arguments,
                 const char* directory, StartReport report)
{
    // The launcher becomes the program: its caller sees the program's pid, exit
    // status and signals directly. No search along PATH, as on Windows. The
    // program is named by its own path, as a shell names it: an interpreter
    // finds itself (and its virtual environment) by it.
    int error = ENOENT;
    size_t count = arguments ? splitWords(arguments, nullptr) : 0, typed = 0;
    while (argv[typed]) ++typed;
    char** args = static_cast<char**>(malloc((typed + count + 1) * sizeof(char*)));
    char* words = static_cast<char*>(malloc(arguments ? strlen(arguments) + 1 : 1));
    const char* stage = "execv";
    // A working directory of its own: the launcher's is held, to be taken back
    // when the program fails to start, for the script's next try. A relative
    // program counts from the folder the launcher was started in, workDir: or
    // not, as on Windows: it is named by its full path then. A start folder that
    // cannot be held or found fails the start: nothing starts, or goes on,
    // from another folder.
    char* absolute = nullptr;
    int here = -1;
    if (program && directory) {
        char start[PATH_MAX];
        here = openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (here < 0) {
            stage = "open";
            error = errno;
            program = ".";
        } else if (program[0] != '/') {
            absolute = getcwd(start, sizeof start) ? formatHeap("%s/%s", start, program) : nullptr;
            if (!absolute) {
                stage = "getcwd";
                error = errno == ERANGE ? ENAMETOOLONG : errno;
            }
            if (absolute) program = absolute;
        }
    }
    if (stage[0] == 'e' && program && args && words) {
        if (arguments) splitWords(arguments, words);
        args[0] = const_cast<char*>(program);
        char* word = words;
        for (size_t i = 0; i < count; ++i, word += strlen(word) + 1) {
            char* expanded = replaceLauncherDir(word, true, ownDirectory);
            args[1 + i] = expanded ? expanded : word;
        }
        for (size_t i = 1; i <= typed; ++i) args[count + i] = argv[i];
        if (report) {
            size_t size = 1;
            for (char** arg = args; *arg; ++arg) size += strlen(*arg) + 3;
            if (char* line = static_cast<char*>(malloc(size))) {
                char* at = line;
                for (char** arg = args; *arg; ++arg) at += formatText(at, size - size_t(at - line), "[%s]", *arg);
                report(program, line);
                free(line);
            }
        }
        if (directory && chdir(directory) != 0) {
            stage = "chdir";
            program = directory;
        } else {
            execv(program, args);
        }
        error = errno;
        if (here >= 0 && fchdir(here) != 0) error = errno;
        for (size_t i = 1; i <= count; ++i)
            if (args[i] < words || args[i] > word) free(args[i]);
    } else if (stage[0] == 'e' && program) {
        error = ENOMEM;
    }
    if (here >= 0) close(here);
    free(args);
    free(words);
    printEscaped("%s: %s(%s): %s\n", sourceName, stage, program, errorText(error));
    free(absolute);
    return error == ENOENT && stage[0] == 'e' ? 127 : 126;
}

bool pathExists(const char* path) { return access(path, F_OK) == 0; }

// The running program's own file, links resolved: as /proc reports it, else the
// name the kernel was given at exec, followed through its links. Asked for once.
static const char* ownFile()
{
    static char* path = nullptr;
    static bool asked = false;
    if (asked) return path;
    asked = true;
    char found[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", found, sizeof found);
    if (length > 0 && size_t(length) < sizeof found) return path = strndup(found, size_t(length));
    const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    path = started ? followLinks(started) : nullptr;
    // Started by a relative name: from the directory it was started in, which
    // the launcher has not left.
    if (path && path[0] != '/' && getcwd(found, sizeof found)) {
        const char* name = path;
        while (name[0] == '.' && name[1] == '/') name += 2;
        size_t here = strlen(found), length = strlen(name);
        char* whole = static_cast<char*>(malloc(here + length + 2));
        if (whole) {
            memcpy(whole, found, here);
            whole[here] = '/';
            memcpy(whole + here + 1, name, length + 1);
        }
        free(path);
        path = whole;
    }
    return path;
}

const char* ownName()
{
    const char* file = ownFile();
    const char* slash = file ? strrchr(file, '/') : nullptr;
    return slash ? slash + 1 : "";
}

const char* ownDirectory()
{
    static char* directory = nullptr;
    if (directory) return directory;
    const char* file = ownFile();
    const char* slash = file ? strrchr(file, '/') : nullptr;
    if (!slash) return nullptr;
    directory = strndup(file, size_t(slash - file));
    return directory;
}

char* installedFile(const char* relative)
{
    const char* directory = ownDirectory();
    const char* slash = directory ? strrchr(directory, '/') : nullptr;
    if (!slash) return nullptr;
    size_t prefix = size_t(slash - directory) + 1, length = strlen(relative);
    char* path = static_cast<char*>(malloc(prefix + length + 1));
    if (!path) return nullptr;
    memcpy(path, directory, prefix);
    memcpy(path + prefix, relative, length + 1);
    return path;
}

int isOwnImage(const char* path)
{
    // The name this process was started by, as the kernel passed it: a plain
    // path lookup, several times cheaper than one through /proc, and every
    // launch pays for it.
    const char* self = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    struct stat program, own;
    if (!(self && stat(self, &own) == 0) && stat("/proc/self/exe", &own) != 0) return -1;
    return stat(path, &program) == 0 && program.st_dev == own.st_dev && program.st_ino == own.st_ino;
}
