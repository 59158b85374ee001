// Windows: files. The program's own file, input, standard output and error,
// and output files that replace the old one only when complete.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform/message.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"

// The program's own file as the system reports it; none if it does not fit.
// Asked for once and kept; taken from the heap, since uninitialised data would
// cost every launcher a section of its own.
const char* ownPath()
{
    const DWORD size = 32768;  // any path GetModuleFileNameW reports
    static char* path = nullptr;
    if (path) return path;
    wchar_t* found = static_cast<wchar_t*>(malloc(size * sizeof(wchar_t)));
    DWORD length = found ? GetModuleFileNameW(nullptr, found, size) : 0;
    if (length > 0 && length < size) path = toUtf8(found, length);
    free(found);
    return path;
}

// A file opened by its UTF-8 name, as CreateFileW opens it.
HANDLE openFile(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    wchar_t* wide = widePath(name);
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileW(wide, access, share, nullptr, disposition, flags, nullptr);
    free(wide);
    return file;
}

static long readHandle(Input* input, char* buffer, size_t size)
{
    DWORD got = 0;
    DWORD ask = size > 0x40000000 ? 0x40000000 : DWORD(size);
    if (ReadFile(reinterpret_cast<HANDLE>(input->handle), buffer, ask, &got, nullptr)) return long(got);
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed the pipe: its end
    errno = errnoFromLastError();
    return -1;
}

int inputOpen(Input* input, const char* name)
{
    HANDLE file = openFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
    *input = Input{readHandle, reinterpret_cast<intptr_t>(file)};
    return file == INVALID_HANDLE_VALUE ? errnoFromLastError() : 0;
}

int selfImageOpen(Input* input, const char* argv0, const char** name)
{
    const char* own = ownPath();
    if (name) *name = argv0;
    return inputOpen(input, own ? own : argv0);
}

void inputClose(Input* input) { CloseHandle(reinterpret_cast<HANDLE>(input->handle)); }

// Standard input in text mode: CR LF arrives as LF (a lone CR stays), and a
// Ctrl-Z ends the input.
static long readText(Input* input, char* buffer, size_t size)
{
    static bool ended = false;
    static int ahead = -1;  // a byte read to see what followed a CR
    if (ended || size == 0) return 0;
    long got = 1;
    if (ahead >= 0) {
        buffer[0] = char(ahead);
        ahead = -1;
    } else if ((got = readHandle(input, buffer, size)) <= 0) {
        return got;
    }
    size_t kept = 0;
    for (long i = 0; i < got; ++i) {
        char c = buffer[i];
        if (c == '\x1a') {
            ended = true;
            break;
        }
        if (c == '\r') {
            char next = '\0';
            if (i + 1 < got) {
                if (buffer[i + 1] == '\n') continue;
            } else if (readHandle(input, &next, 1) == 1) {
                if (next == '\n')
                    c = '\n';
                else
                    ahead = static_cast<unsigned char>(next);
            }
        }
        buffer[kept++] = c;
    }
    return long(kept);
}

Input standardInput() { return Input{readText, reinterpret_cast<intptr_t>(GetStdHandle(STD_INPUT_HANDLE))}; }

const char* terminalEndOfInput()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) ? "Ctrl-Z and Enter" : nullptr;
}

static int writeAll(HANDLE handle, const char* data, size_t length)
{
    while (length > 0) {
        DWORD put = 0;
        DWORD ask = length > 0x40000000 ? 0x40000000 : DWORD(length);
        if (!WriteFile(handle, data, ask, &put, nullptr)) return errnoFromLastError();
        if (put == 0) return EIO;
        data += put;
        length -= put;
    }
    return 0;
}

// A launcher without a console window, started from the desktop, has no
// standard error to show its messages in: they are held until it ends, and a
// message box shows them all, or none when a program starts (a fallback chain
// that reaches a working program shows nothing, and waits for no click).
// user32 is loaded for the box only, so that every launcher needs KERNEL32.dll
// alone.
static char* heldMessages = nullptr;
static size_t heldLength = 0;

void showHeldMessages()
{
    if (!heldMessages) return;
    using MessageBoxType = int(WINAPI*)(HWND, const wchar_t*, const wchar_t*, UINT);
    FARPROC found = systemRoutine(L"user32.dll", "MessageBoxW");
    wchar_t* text = toWide(heldMessages, heldLength);
    wchar_t* caption = toWide(ownName());
    if (found && text && caption)
        reinterpret_cast<MessageBoxType>(reinterpret_cast<void*>(found))(nullptr, text, caption, MB_ICONERROR);
    free(text);
    free(caption);
}

static int holdMessage(const char* data, size_t length)
{
    char* grown = static_cast<char*>(realloc(heldMessages, heldLength + length));
    if (!grown) return ENOMEM;
    memcpy(grown + heldLength, data, length);
    heldMessages = grown;
    heldLength += length;
    return 0;
}

static bool usable(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Writes text to standard output (1) or error (2). A console is given UTF-16
// and shows every character; a file or pipe gets the ANSI code page (ASCII and
// ANSI texts byte for byte as before), or, for stored bytes, the bytes as they
// are; there each LF goes out as CR LF, as a text-mode stream writes it.
static int writeStandard(int stream, const char* data, size_t length, bool stored)
{
    HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (stream == 2 && !usable(handle)) return holdMessage(data, length);
    DWORD mode;
    bool console = GetConsoleMode(handle, &mode);
    char* ansi = nullptr;
    if (console || !stored) {
        // Stored bytes are decoded as a launcher decodes its script.
        size_t decodedLength = length, units = 0;
        char* decoded = stored && !isUtf8(data, length) ? ansiToUtf8(data, length, &decodedLength) : nullptr;
        wchar_t* wide = toWide(decoded ? decoded : data, decodedLength, &units);
        free(decoded);
        if (!wide) return ENOMEM;
        if (console) {
            // What the program writes is a message or a script: far below the
            // size up to which a console takes a text in one call.
            DWORD put = 0;
            int error = WriteConsoleW(handle, wide, DWORD(units), &put, nullptr) && put == units ? 0 : EIO;
            free(wide);
            return error;
        }
        // A UTF-16 unit takes at most three bytes in any ANSI code page (UTF-8 too).
        ansi = static_cast<char*>(malloc(3 * units + 1));
        int size = ansi ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, int(units), ansi, int(3 * units + 1),
                                              nullptr, nullptr)
                        : 0;
        if (size > 0) {
            data = ansi;
            length = size_t(size);
        }
        free(wide);
    }
    char* text = static_cast<char*>(malloc(2 * length + 1));
    size_t used = 0;
    for (size_t i = 0; text && i < length; ++i) {
        if (data[i] == '\n') text[used++] = '\r';
        text[used++] = data[i];
    }
    int error = text ? writeAll(handle, text, used) : ENOMEM;
    free(text);
    free(ansi);
    return error;
}

int putStandard(int stream, const char* data, size_t length) { return writeStandard(stream, data, length, false); }

int putStored(int stream, const char* data, size_t length) { return writeStandard(stream, data, length, true); }

// Letters for a temporary name, different at every call and from process to
// process (the process's number is part of the seed); a name taken already,
// even one left by an earlier process of the same number, is passed by.
static void randomLetters(char* into, size_t count, unsigned long long seed)
{
    static unsigned long long state = 0;
    unsigned long long mixed = seed ? seed : state += 0x9e3779b97f4a7c15ull + GetCurrentProcessId();
    mixed = (mixed ^ (mixed >> 29)) * 0xbf58476d1ce4e5b9ull;
    mixed ^= mixed >> 32;
    // Five bits a letter, in a machine word: no 64-bit division on 32-bit builds.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz012345";
    for (size_t i = 0; i < count; ++i, mixed >>= 5) into[i] = kLetters[unsigned(mixed) & 31];
}

// A file's attributes (a link's own), as GetFileAttributesW gives them.
DWORD fileAttributes(const char* name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    wchar_t* wide = widePath(name);
    bool known = wide && GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
    free(wide);
    return known ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

static bool removeFile(const char* name)
{
    wchar_t* wide = widePath(name);
    bool removed = wide && DeleteFileW(wide);
    free(wide);
    return removed;
}

static bool markForDeletion(HANDLE file, BOOLEAN deleted)
{
    FILE_DISPOSITION_INFO disposition{deleted};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// The full name of an open file as the system gives it, links followed, in
// UTF-8 and in its "\\?\" form, which the file calls take as it stands: a
// trailing dot or blank stays, and NUL in a folder is a file, not the device.
// None when it cannot be had.
static char* finalPathOf(HANDLE file)
{
    const DWORD size = 32768;
    char* path = nullptr;
    wchar_t* found = static_cast<wchar_t*>(malloc(size * sizeof(wchar_t)));
    DWORD length = found ? GetFinalPathNameByHandleW(file, found, size, 0) : 0;
    if (length > 0 && length < size) path = toUtf8(found, length);
    free(found);
    return path;
}

// finalPathOf for an existing file named.
static char* finalPath(const char* name)
{
    HANDLE file = openFile(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    char* path = finalPathOf(file);
    CloseHandle(file);
    return path;
}

// A name as messages show it: past the "\\?\" that finalPath puts before a
// drive letter.
static const char* shownName(const char* name)
{
    return strlen(name) > 5 && memcmp(name, "\\\\?\\", 4) == 0 && name[5] == ':' ? name + 4 : name;
}

static int openResolved(OutputFile* output, const char* name, DWORD attributes);

int outputOpen(OutputFile* output, const char* name)
{
    *output = OutputFile{};
    // A name the system will refuse is refused before anything is written: a
    // folder, a name longer than a file system takes, a character no name holds.
    const char* base = name;
    for (const char* at = name; *at; ++at)
        if (*at == '\\' || *at == '/') base = at + 1;
    if (base == name && base[0] && base[1] == ':') base += 2;  // "C:name"
    size_t units = 0;
    for (const char* at = base; *at; ++at) {
        units += (*at & 0xc0) != 0x80;
        if (static_cast<unsigned char>(*at) < 0x20 || strchr("<>:\"|?*", *at)) return EINVAL;
    }
    if (units > 255) return ENAMETOOLONG;
    DWORD attributes = fileAttributes(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    if (units == 0) return ENOENT;  // "name\" where no such folder is
    char* resolved = nullptr;
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // The program's own file, by whatever name (another spelling, a link):
        // refused as POSIX refuses to write a running program, with its status
        // and words. Replaced, it would leave no builder.
        if (isOwnImage(name) == 1) return kTextFileBusy;
        // A link named as output stays, and the file it leads to is written, as
        // on POSIX: the copy is made beside that file and takes its name.
        if ((resolved = finalPath(name))) {
            // The full name must lead to the same file (wine's drops a
            // trailing dot): another file is never written in its place.
            BY_HANDLE_FILE_INFORMATION given, found;
            if (!fileIdentity(name, &given) || !fileIdentity(resolved, &found) || !sameFile(given, found)) {
                free(resolved);
                return EINVAL;
            }
            name = resolved;
            attributes = fileAttributes(name);
        }
    }
    int error = openResolved(output, name, attributes);
    free(resolved);
    return error;
}

// outputOpen for the file's own name, once links are followed.
static int openResolved(OutputFile* output, const char* name, DWORD attributes)
{
    HANDLE existing = openFile(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (existing != INVALID_HANDLE_VALUE && GetFileType(existing) != FILE_TYPE_DISK) {
        // A device (NUL, CON) or pipe cannot be replaced; it is written as it stands.
        output->handle = reinterpret_cast<intptr_t>(existing);
        output->open = true;
        return 0;
    }
    // A program that runs from the output's file holds it against writing (a
    // launcher lives as long as its program): the file is moved aside at the end.
    if (existing != INVALID_HANDLE_VALUE)
        CloseHandle(existing);
    else if (DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND && error != ERROR_SHARING_VIOLATION)
        return errnoFromLastError();

    // The copy waits beside the output under a short random name, so that any
    // name the file system takes for the output leaves room for it.
    size_t length = strlen(name), directory = length;
    while (directory > 0 && name[directory - 1] != '\\' && name[directory - 1] != '/' && name[directory - 1] != ':')
        --directory;
    output->finalName = static_cast<char*>(malloc(length + 1));
    output->tempName = static_cast<char*>(malloc(directory + 17));
    if (!output->finalName || !output->tempName) {
        free(output->finalName);
        free(output->tempName);
        *output = OutputFile{};
        return ENOMEM;
    }
    memcpy(output->finalName, name, length + 1);
    memcpy(output->tempName, name, directory);
    HANDLE file = INVALID_HANDLE_VALUE;
    // A hidden or system file stays one; a new one is marked for archiving, as
    // the system marks every new file.
    DWORD kept = (attributes + 1 ? attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) : 0) | FILE_ATTRIBUTE_ARCHIVE;
    // The first name tried for an output is always the same, made from the
    // output's name: a copy that a builder killed before the system would delete
    // it left under that name is removed by the next build (one still at work
    // holds it open, and it stays). The names tried after it are random.
    unsigned seed = 0x811c9dc5;
    for (const char* at = name; *at; ++at) seed = (seed ^ static_cast<unsigned char>(*at)) * 0x01000193;
    // The old file of a running output is moved aside under the copy's name
    // ending in ".old" (removeLeftovers removes it once its program has ended):
    // a name whose old file is still there is not taken.
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        memcpy(output->tempName + directory, ".ls-", 4);
        randomLetters(output->tempName + directory + 4, 8, attempt ? 0 : seed);
        memcpy(output->tempName + directory + 12, ".old", 5);
        if (fileAttributes(output->tempName) != INVALID_FILE_ATTRIBUTES) continue;
        memcpy(output->tempName + directory + 12, ".tmp", 5);
        if (attempt == 0) removeFile(output->tempName);
        file = openFile(output->tempName, GENERIC_WRITE | DELETE, 0, CREATE_NEW, kept);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    // Deleted when its handle closes, until it is complete: a builder killed at
    // any point leaves nothing behind.
    if (file != INVALID_HANDLE_VALUE) markForDeletion(file, TRUE);
    if (file == INVALID_HANDLE_VALUE) {
        int error = errnoFromLastError();
        free(output->tempName);
        free(output->finalName);
        *output = OutputFile{};
        // The new file could not be made beside the output: its directory is
        // what the failure concerns.
        const char* shown = shownName(name);
        directory -= size_t(shown - name);
        output->problem = static_cast<char*>(malloc(directory + 2));
        if (output->problem) {
            memcpy(output->problem, shown, directory);
            if (directory == 0) output->problem[directory++] = '.';
            output->problem[directory] = '\0';
        }
        return error;
    }
    output->handle = reinterpret_cast<intptr_t>(file);
    output->open = true;
    return 0;
}

size_t outputWrite(OutputFile* output, const char* data, size_t length)
{
    int error = writeAll(reinterpret_cast<HANDLE>(output->handle), data, length);
    if (error == 0) return length;
    errno = error;
    return 0;
}

static void release(OutputFile* output)
{
    free(output->tempName);
    free(output->finalName);
    free(output->problem);
    *output = OutputFile{};
}

// A rename, tried again for about a second while the system calls a file busy
// or denies it: a scanner (antivirus programs do this) may hold a new file, or
// the one it replaces, for a moment.
constexpr int kRenameRetries = 5;
constexpr DWORD kRenameWait = 200;  // milliseconds between tries

static bool renameFile(const wchar_t* from, const wchar_t* to, DWORD flags)
{
    for (int retry = 0;; ++retry) {
        if (MoveFileExW(from, to, flags)) return true;
        DWORD error = GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || retry == kRenameRetries) return false;
        Sleep(kRenameWait);
    }
}

// The complete copy takes the output's name. The file of a running program
// cannot be replaced, but it can be renamed: it goes aside, hidden, under the
// copy's name ending in ".old", the copy goes in, and the old file is deleted if
// the system allows it; if its program still runs, a later build in the folder
// removes it (removeLeftovers). When the copy cannot go in, the old file goes
// back; if even that fails, it is shown again, the copy stays beside it (so
// that no build removes it: removeLeftovers) and the message says where it is.
// A copy that does not go in is deleted otherwise.
static bool moveInPlace(char* tempName, const char* finalName, const wchar_t* from, const wchar_t* to)
{
    if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD error = GetLastError();
    bool moved = false;
    bool kept = false;
    wchar_t* aside = nullptr;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        memcpy(tempName + strlen(tempName) - 3, "old", 3);
        aside = widePath(tempName);
        if (aside && renameFile(to, aside, 0)) {
            SetFileAttributesW(aside, FILE_ATTRIBUTE_HIDDEN);
            moved = renameFile(from, to, MOVEFILE_WRITE_THROUGH);
            error = GetLastError();
            if (moved) {
                DeleteFileW(aside);
            } else if (!renameFile(aside, to, 0)) {
                kept = true;
                SetFileAttributesW(aside, FILE_ATTRIBUTE_NORMAL);
                printError("%s: the old file could not be moved back; it is now %s\n", shownName(finalName),
                           shownName(tempName));
            }
        } else {
            // Not aside (no old file there, say): the copy may have been the busy one.
            moved = renameFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
            error = GetLastError();
        }
    }
    if (!moved && !kept) DeleteFileW(from);
    free(aside);
    SetLastError(error);
    return moved;
}

int outputCommit(OutputFile* output)
{
    HANDLE file = reinterpret_cast<HANDLE>(output->handle);
    if (!output->tempName) {
        int status = CloseHandle(file) ? 0 : -1;
        int error = status == 0 ? 0 : errnoFromLastError();
        release(output);
        errno = error;
        return status;
    }
    // On disk before it replaces anything: a crash leaves the old file or the new.
    int status = FlushFileBuffers(file) && markForDeletion(file, FALSE) ? 0 : -1;
    int error = status == 0 ? 0 : errnoFromLastError();
    if (!CloseHandle(file) && status == 0) {
        status = -1;
        error = errnoFromLastError();
    }
    wchar_t* from = widePath(output->tempName);
    wchar_t* to = widePath(output->finalName);
    if (status == 0 && !(from && to)) {
        status = -1;
        error = ENOMEM;
    }
    if (status == 0 && !moveInPlace(output->tempName, output->finalName, from, to)) {
        status = -1;
        error = errnoFromLastError();
    } else if (status != 0 && from) {
        DeleteFileW(from);
    }
    free(from);
    free(to);
    release(output);
    errno = error;
    return status;
}

void outputDiscard(OutputFile* output)
{
    if (!output->open) {
        free(output->problem);
        output->problem = nullptr;
        return;
    }
    CloseHandle(reinterpret_cast<HANDLE>(output->handle));
    if (output->tempName) removeFile(output->tempName);
    release(output);
}

bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    HANDLE file = openFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, info);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return known;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool isSameFile(const char* first, const char* second)
{
    BY_HANDLE_FILE_INFORMATION one, other;
    return fileIdentity(first, &one) && fileIdentity(second, &other) && sameFile(one, other);
}

// The file's number on its volume (wine gives standard input no volume, and
// no other identity at all).
static bool fileId(HANDLE file, FILE_ID_INFO* id)
{
    return file != INVALID_HANDLE_VALUE && GetFileInformationByHandleEx(file, FileIdInfo, id, sizeof *id);
}

bool isStandardInput(const char* name)
{
    FILE_ID_INFO input, output;
    HANDLE file = openFile(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    bool same = fileId(GetStdHandle(STD_INPUT_HANDLE), &input) && fileId(file, &output) &&
                memcmp(&input.FileId, &output.FileId, sizeof input.FileId) == 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return same;
}

// The system deletes a copy whose builder ended before it was in place. What
// is left are the old files moved aside (hidden, named ".ls-", eight of the
// builder's letters, ".old"): every one in the output's folder that may be
// deleted (its program has ended) is, at every build there, whatever name the
// output was given. Kept are an old file whose copy (the same letters, ".tmp")
// is there, since its build may still move it back (or was ended before it
// could), and a link under such a name (its full name is not the one the
// folder gives it: wine shows a link as a plain file and deletes its target).
void removeLeftovers(OutputFile* output)
{
    if (!output->tempName) return;
    size_t length = strlen(output->tempName), directory = length - 16;
    char* path = static_cast<char*>(malloc(length + 1));
    // The folder's full name, from the copy's.
    char* expected = finalPathOf(reinterpret_cast<HANDLE>(output->handle));
    size_t folder = expected ? strlen(expected) : 0;
    wchar_t* pattern = nullptr;
    if (path && folder > 16) {
        memcpy(path, output->tempName, directory);
        memcpy(path + directory, ".ls-*.old", 10);
        pattern = widePath(path);
    }
    WIN32_FIND_DATAW found;
    HANDLE search = pattern ? FindFirstFileW(pattern, &found) : INVALID_HANDLE_VALUE;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            bool old = (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY |
                                                  FILE_ATTRIBUTE_REPARSE_POINT)) == FILE_ATTRIBUTE_HIDDEN &&
                       found.cFileName[16] == 0;
            for (size_t i = 0; old && i < 16; ++i) {
                wchar_t c = found.cFileName[i];
                old = i < 4 || i >= 12 ? c == L".ls-XXXXXXXX.old"[i] : (c >= 'a' && c <= 'z') || (c >= '0' && c <= '5');
                path[directory + i] = char(c);
            }
            memcpy(path + directory + 12, ".tmp", 5);
            old = old && !pathExists(path);
            memcpy(path + directory + 12, ".old", 5);
            char* real = old ? finalPath(path) : nullptr;
            if (real) {
                memcpy(expected + folder - 16, path + directory, 16);
                if (strlen(real) == folder && memcmp(real, expected, folder) == 0) removeFile(path);
            }
            free(real);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    free(pattern);
    free(expected);
    free(path);
}

bool pathExists(const char* path)
{
    return fileAttributes(path) != INVALID_FILE_ATTRIBUTES;
}

const char* ownName()
{
    const char* own = ownPath();
    const char* name = own ? own : "";
    for (const char* at = name; *at; ++at)
        if (*at == '\\' || *at == '/') name = at + 1;
    return name;
}

// The directory of the program's own file, links resolved. Found once; asked
// again only after a failure.
const char* ownDirectory()
{
    static char* directory = nullptr;
    if (directory) return directory;
    const char* own = ownPath();
    if (!own) return nullptr;
    char* path = finalPath(own);
    if (!path && !(path = formatHeap("%s", own))) return nullptr;
    // Names are joined to it with "/", which the "\\?\" form would keep as it
    // stands: the plain form (\\?\UNC\server: \\server).
    if (path != shownName(path)) {
        path += 4;
    } else if (strlen(path) > 8 && memcmp(path, "\\\\?\\UNC\\", 8) == 0) {
        path += 6;
        *path = '\\';
    }
    char* end = path;
    for (char* at = path; *at; ++at)
        if (*at == '\\' || *at == '/') end = at;
    *end = '\0';
    return directory = path;
}

char* installedFile(const char* relative)
{
    const char* directory = ownDirectory();
    if (!directory) return nullptr;
    size_t prefix = strlen(directory);
    while (prefix > 0 && directory[prefix - 1] != '\\' && directory[prefix - 1] != '/') --prefix;
    if (prefix == 0) return nullptr;
    size_t length = strlen(relative);
    char* path = static_cast<char*>(malloc(prefix + length + 1));
    if (!path) return nullptr;
    memcpy(path, directory, prefix);
    for (size_t i = 0; i <= length; ++i) path[prefix + i] = relative[i] == '/' ? '\\' : relative[i];
    return path;
}

