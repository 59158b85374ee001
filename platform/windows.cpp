// Windows, through kernel32 alone. The C runtime DLL would cost every launcher
// its loading and start-up for the few services used here (a heap, the
// environment, unbuffered files, argument splitting), so the program supplies
// them itself, with the runtime's semantics.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "core/commandline.h"
#include "platform/message.h"
#include "core/text.h"
#include "platform/platform.h"

// errno: the runtime headers read it through the import pointer of _errno.
#define LS_TEXT(x) #x
#define LS_NAME(prefix, name) LS_TEXT(prefix) name
static int* __cdecl errorNumber()
{
    static int value;
    return &value;
}
extern "C" __attribute__((used)) int* (__cdecl* const errnoImport)() __asm__("__imp_" LS_NAME(__USER_LABEL_PREFIX__, "_errno")) = errorNumber;

// The few routines of the C library that the program and the compiler call.
// (The build keeps the compiler from turning these loops back into calls.)
extern "C" {

void* malloc(size_t size)
{
    void* block = HeapAlloc(GetProcessHeap(), 0, size);
    if (!block) errno = ENOMEM;
    return block;
}

void free(void* block)
{
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

void* realloc(void* block, size_t size)
{
    if (!block) return malloc(size);
    void* grown = HeapReAlloc(GetProcessHeap(), 0, block, size);
    if (!grown) errno = ENOMEM;
    return grown;
}

void* memcpy(void* to, const void* from, size_t length)
{
    char* t = static_cast<char*>(to);
    const char* f = static_cast<const char*>(from);
    while (length--) *t++ = *f++;
    return to;
}

void* memmove(void* to, const void* from, size_t length)
{
    char* t = static_cast<char*>(to);
    const char* f = static_cast<const char*>(from);
    if (t <= f) return memcpy(to, from, length);
    while (length--) t[length] = f[length];
    return to;
}

void* memset(void* to, int value, size_t length)
{
    char* t = static_cast<char*>(to);
    while (length--) *t++ = char(value);
    return to;
}

int memcmp(const void* a, const void* b, size_t length)
{
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (; length--; ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

}  // extern "C"

// Windows reports why a call failed through GetLastError; the messages here are
// made from errno, so the codes the program's calls meet are mapped once.
static int errnoFromLastError()
{
    static const unsigned char kErrors[][2] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},     {ERROR_INVALID_NAME, EINVAL},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_INVALID_DRIVE, ENOENT},     {ERROR_ACCESS_DENIED, EACCES},      {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_LOCK_VIOLATION, EACCES},    {ERROR_DISK_FULL, ENOSPC},          {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM}, {ERROR_OUTOFMEMORY, ENOMEM},        {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_BROKEN_PIPE, EPIPE},        {ERROR_NO_DATA, EPIPE},             {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},
    };
    DWORD code = GetLastError();
    for (const auto& pair : kErrors)
        if (pair[0] == code) return pair[1];
    return EIO;
}

const char* errorText(int error)
{
    // The C runtime's wording.
    static constexpr CodeText kTexts[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {ENOSPC, "No space left on device"},
        {ENOMEM, "Not enough space"},
        {EBADF, "Bad file descriptor"},
        {EPIPE, "Broken pipe"},
        {EEXIST, "File exists"},
        {EIO, "Input/output error"},
        {EISDIR, "Is a directory"},
        {ENOTDIR, "Not a directory"},
        {EINVAL, "Invalid argument"},
        {ENAMETOOLONG, "Filename too long"},
    };
    static constexpr auto kPacked = packTexts<packedSize(kTexts)>(kTexts);
    const char* text = textFor(kPacked.bytes, error);
    return text ? text : "Unknown error";
}

// Texts inside the program are UTF-8; the system's are UTF-16. The routines
// below convert at every call that takes or gives a text, and nowhere else. An
// unpaired surrogate, which names and environments on Windows may hold, travels
// as its own three bytes (as in WTF-8), so that every text comes back as it was.

// One character of UTF-8 at p: its length, and its code point in *code; 0 for a
// byte that starts no character (a stray or cut sequence, an overlong form).
static int decodeOne(const unsigned char* p, const unsigned char* end, unsigned* code)
{
    static const unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
    unsigned c = *p;
    int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (more < 0 || end - p <= more) return 0;
    *code = more == 0 ? c : c & (0x3f >> more);
    for (int i = 1; i <= more; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        *code = *code << 6 | (p[i] & 0x3f);
    }
    return *code < kLeast[more] || *code > 0x10ffff ? 0 : more + 1;
}

// Whether length bytes of text are UTF-8 (surrogates, which UTF-8 never holds, not).
static bool isUtf8(const char* text, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    for (unsigned code; p < end;) {
        int taken = decodeOne(p, end, &code);
        if (taken == 0 || (code >= 0xd800 && code <= 0xdfff)) return false;
        p += taken;
    }
    return true;
}

// The UTF-16 form of length bytes of text (to its NUL when length is -1),
// NUL-terminated, on the heap; *units (when asked for) its length. None when
// memory runs out. A byte that starts no character becomes U+FFFD.
static wchar_t* toWide(const char* text, size_t length = size_t(-1), size_t* units = nullptr)
{
    if (length == size_t(-1)) length = strlen(text);
    wchar_t* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (!wide) return nullptr;
    size_t out = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    for (unsigned code; p < end;) {
        int taken = decodeOne(p, end, &code);
        if (taken == 0) {
            code = 0xfffd;
            taken = 1;
        }
        p += taken;
        if (code >= 0x10000) {
            wide[out++] = wchar_t(0xd800 + ((code - 0x10000) >> 10));
            code = 0xdc00 + ((code - 0x10000) & 0x3ff);
        }
        wide[out++] = wchar_t(code);
    }
    wide[out] = 0;
    if (units) *units = out;
    return wide;
}

// The UTF-8 form of length units of wide text (to its NUL when length is -1),
// NUL-terminated, on the heap; *bytes (when asked for) its length. None when
// memory runs out.
static char* toUtf8(const wchar_t* wide, size_t length = size_t(-1), size_t* bytes = nullptr)
{
    if (length == size_t(-1))
        for (length = 0; wide[length]; ++length) {
        }
    char* text = static_cast<char*>(malloc(3 * length + 1));
    if (!text) return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < length; ++i) {
        unsigned code = wide[i];
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < length && wide[i + 1] >= 0xdc00 && wide[i + 1] < 0xe000)
            code = 0x10000 + ((code - 0xd800) << 10) + (wide[++i] - 0xdc00);
        if (code < 0x80) {
            *out++ = static_cast<unsigned char>(code);
        } else if (code < 0x800) {
            *out++ = static_cast<unsigned char>(0xc0 | code >> 6);
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            *out++ = static_cast<unsigned char>(0xe0 | code >> 12);
            *out++ = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        } else {
            *out++ = static_cast<unsigned char>(0xf0 | code >> 18);
            *out++ = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3f));
            *out++ = static_cast<unsigned char>(0x80 | (code & 0x3f));
        }
    }
    *out = '\0';
    if (bytes) *bytes = size_t(out - reinterpret_cast<unsigned char*>(text));
    return text;
}

// Text in the ANSI code page (scripts written for the first builders are) as
// UTF-8, on the heap; none when memory runs out.
static char* ansiToUtf8(const char* text, size_t length, size_t* bytes)
{
    wchar_t* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    int units = wide ? MultiByteToWideChar(CP_ACP, 0, text, int(length), wide, int(length) + 1) : 0;
    char* utf8 = units > 0 || length == 0 ? toUtf8(wide, size_t(units), bytes) : nullptr;
    free(wide);
    return utf8;
}

char* launcherScript(char* block)
{
    size_t length = strlen(block);
    if (isUtf8(block, length)) return block;
    char* decoded = ansiToUtf8(block, length, nullptr);
    return decoded ? decoded : block;
}

// The environment. Lookups read a copy of the process's environment block,
// taken when first needed and dropped at every update, so a value found stays
// valid until the environment changes. Names compare without regard to case,
// as Windows does; an exact spelling wins where an inherited block holds two.
static char* environmentCopy = nullptr;

// The process's environment block, in UTF-8.
static char* environmentBlock()
{
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return nullptr;
    size_t units = 0;
    while (block[units] || block[units + 1]) ++units;
    char* copy = toUtf8(block, units + 2);
    FreeEnvironmentStringsW(block);
    return copy;
}

static char* findEntry(const char* name, size_t length)
{
    if (!environmentCopy) environmentCopy = environmentBlock();
    char* folded = nullptr;
    for (char* entry = environmentCopy; entry && *entry; entry += strlen(entry) + 1) {
        int match = entryMatch(entry, name, length);
        if (match == 2) return entry;
        if (match == 1 && !folded) folded = entry;
    }
    return folded;
}

const char* envLookup(const char* name)
{
    size_t length = strlen(name);
    if (length == 0 || memchr(name, '=', length)) return nullptr;
    char* entry = findEntry(name, length);
    return entry ? entry + length + 1 : nullptr;
}

int envUpdate(char* text)
{
    char* equals = strchr(text, '=');
    if (!equals || equals == text) return -1;
    // Keep the spelling of the variable a lookup finds: "path=..." updates PATH.
    size_t length = size_t(equals - text);
    if (const char* entry = findEntry(text, length)) memcpy(text, entry, length);
    bool removal = equals[1] == '\0';
    wchar_t* name = toWide(text, length);
    wchar_t* value = removal ? nullptr : toWide(equals + 1);
    bool done = name && (removal || value) &&
                (SetEnvironmentVariableW(name, value) || (removal && GetLastError() == ERROR_ENVVAR_NOT_FOUND));
    free(name);
    free(value);
    if (!done) return -1;
    free(environmentCopy);
    environmentCopy = nullptr;
    free(text);  // the system keeps a copy of its own
    return 0;
}

// The program's own file as the system reports it; none if it does not fit.
// Asked for once and kept; taken from the heap, since uninitialised data would
// cost every launcher a section of its own.
static const char* ownPath()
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
static HANDLE openFile(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    wchar_t* wide = toWide(name);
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
// standard error to show its messages in: a message box shows them. user32 is
// loaded for that only, so that every launcher needs KERNEL32.dll alone.
static int showInABox(const char* data, size_t length)
{
    using MessageBoxType = int(WINAPI*)(HWND, const wchar_t*, const wchar_t*, UINT);
    HMODULE user = LoadLibraryW(L"user32.dll");
    FARPROC found = user ? GetProcAddress(user, "MessageBoxW") : nullptr;
    if (!found) return EIO;
    wchar_t* text = toWide(data, length);
    wchar_t* caption = toWide(ownName());
    int shown = text && caption
                    ? reinterpret_cast<MessageBoxType>(reinterpret_cast<void*>(found))(nullptr, text, caption, MB_ICONERROR)
                    : 0;
    free(text);
    free(caption);
    return shown ? 0 : EIO;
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
    if (stream == 2 && !usable(handle)) return showInABox(data, length);
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(data[i]) < 0x80;
    DWORD mode;
    if (GetConsoleMode(handle, &mode)) {
        // Stored bytes are decoded as a launcher decodes its script.
        size_t decodedLength = length;
        char* decoded = stored && !isUtf8(data, length) ? ansiToUtf8(data, length, &decodedLength) : nullptr;
        size_t units = 0;
        wchar_t* wide = toWide(decoded ? decoded : data, decoded ? decodedLength : length, &units);
        free(decoded);
        if (!wide) return ENOMEM;
        int error = 0;
        for (size_t done = 0; done < units && !error;) {
            DWORD put = 0, ask = units - done > 8192 ? 8192 : DWORD(units - done);
            if (!WriteConsoleW(handle, wide + done, ask, &put, nullptr) || put == 0) error = EIO;
            done += put;
        }
        free(wide);
        return error;
    }
    char* ansi = nullptr;
    if (!stored && !ascii) {
        size_t units = 0;
        wchar_t* wide = toWide(data, length, &units);
        int size = wide ? WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, int(units), nullptr, 0, nullptr, nullptr) : 0;
        ansi = size > 0 ? static_cast<char*>(malloc(size_t(size))) : nullptr;
        if (ansi && WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, int(units), ansi, size, nullptr, nullptr) == size) {
            data = ansi;
            length = size_t(size);
        }
        free(wide);
    }
    char text[2048];
    size_t used = 0;
    int error = 0;
    for (size_t i = 0; i < length && !error; ++i) {
        if (data[i] == '\n') text[used++] = '\r';
        text[used++] = data[i];
        if (used + 2 > sizeof text || i + 1 == length) {
            error = writeAll(handle, text, used);
            used = 0;
        }
    }
    free(ansi);
    return error;
}

int putStandard(int stream, const char* data, size_t length) { return writeStandard(stream, data, length, false); }

int putStored(int stream, const char* data, size_t length) { return writeStandard(stream, data, length, true); }

// Letters for a temporary name, different at every call and from process to
// process; a name taken already is passed by.
static void randomLetters(char* into, size_t count, unsigned long long seed)
{
    static unsigned long long state = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state += static_cast<unsigned long long>(now.QuadPart) ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    unsigned long long mixed = seed ? seed : state += 0x9e3779b97f4a7c15ull;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    // Five bits a letter, in a machine word: no 64-bit division on 32-bit builds.
    for (size_t i = 0; i < count; ++i, mixed >>= 5) into[i] = "abcdefghijklmnopqrstuvwxyz012345"[unsigned(mixed) & 31];
}

static void removeFile(const char* name)
{
    if (wchar_t* wide = toWide(name)) {
        DeleteFileW(wide);
        free(wide);
    }
}

static bool markForDeletion(HANDLE file, BOOLEAN deleted)
{
    FILE_DISPOSITION_INFO disposition{deleted};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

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
    wchar_t* wide = toWide(name);
    DWORD attributes = wide ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
    free(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
    if (units == 0) return ENOENT;  // "name\" where no such folder is
    HANDLE existing = openFile(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (existing != INVALID_HANDLE_VALUE && GetFileType(existing) != FILE_TYPE_DISK) {
        // A device (NUL, CON) or pipe cannot be replaced; it is written as it stands.
        output->handle = reinterpret_cast<intptr_t>(existing);
        output->open = true;
        return 0;
    }
    if (existing != INVALID_HANDLE_VALUE)
        CloseHandle(existing);
    else if (GetLastError() != ERROR_FILE_NOT_FOUND)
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
    // The first name tried for an output is always the same, made from the
    // output's name: a copy that a builder killed before the system would delete
    // it left under that name is removed by the next build (one still at work
    // holds it open, and it stays). The names tried after it are random.
    unsigned seed = 0x811c9dc5;
    for (const char* at = name; *at; ++at) seed = (seed ^ static_cast<unsigned char>(*at)) * 0x01000193;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        memcpy(output->tempName + directory, ".ls-", 4);
        randomLetters(output->tempName + directory + 4, 8, attempt ? 0 : seed);
        memcpy(output->tempName + directory + 12, ".tmp", 5);
        if (attempt == 0) removeFile(output->tempName);
        file = openFile(output->tempName, GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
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
        output->problem = static_cast<char*>(malloc(directory + 2));
        if (output->problem) {
            memcpy(output->problem, name, directory);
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
    wchar_t* from = toWide(output->tempName);
    wchar_t* to = toWide(output->finalName);
    if (status == 0 && !(from && to && MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        status = -1;
        error = from && to ? errnoFromLastError() : ENOMEM;
    }
    if (status != 0 && from) DeleteFileW(from);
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

static bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    HANDLE file = openFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, info);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return known;
}

static bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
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

// The system deletes a copy whose builder ended before it was in place.
void removeLeftovers(OutputFile*) {}

// The program, and whatever it starts, runs in a job of the launcher's that
// ends them all when its last handle closes: killed, the launcher takes them
// along. When the program ends by itself, or the console closes, the limit is
// taken off first, so that what it left running on purpose lives on. A launcher
// that may not make a job (it runs in one that forbids it) starts its program
// without one.
static HANDLE job = nullptr;

static bool killOnClose(bool kill)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    // A program may still start one of its own outside the job, on purpose.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_BREAKAWAY_OK | (kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0);
    return job && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

// Ctrl-C and Ctrl-Break reach the program too, which decides what they mean:
// the launcher keeps waiting for it and ends with its code. Closing the console,
// logging off and shutting down end the launcher; the program gets the same
// event and handles it itself. A handler routine, unlike ignoring the events, is
// not inherited by the program.
static BOOL WINAPI keepWaiting(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    killOnClose(false);
    return FALSE;
}

// The directory of the program's own file, links resolved (the file's final
// name as the system gives it, less its "\\?\" prefix). Asked for once.
bool pathExists(const char* path)
{
    wchar_t* wide = toWide(path);
    bool exists = wide && GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
    free(wide);
    return exists;
}

const char* ownName()
{
    const char* own = ownPath();
    const char* name = own ? own : "";
    for (const char* at = name; *at; ++at)
        if (*at == '\\' || *at == '/') name = at + 1;
    return name;
}

const char* ownDirectory()
{
    static char* directory = nullptr;
    static bool asked = false;
    if (asked) return directory;
    asked = true;
    const char* own = ownPath();
    if (!own) return nullptr;
    char* path = nullptr;
    HANDLE file = openFile(own, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    if (file != INVALID_HANDLE_VALUE) {
        const DWORD size = 32768;
        wchar_t* found = static_cast<wchar_t*>(malloc(size * sizeof(wchar_t)));
        DWORD length = found ? GetFinalPathNameByHandleW(file, found, size, 0) : 0;
        if (length > 0 && length < size) {
            const wchar_t* name = found;
            if (length > 8 && memcmp(found, L"\\\\?\\UNC\\", 8 * sizeof(wchar_t)) == 0) {
                name = found + 6;  // \\?\UNC\server\share: \\server\share
                found[6] = L'\\';
            } else if (length > 4 && memcmp(found, L"\\\\?\\", 4 * sizeof(wchar_t)) == 0) {
                name = found + 4;
            }
            path = toUtf8(name);
        }
        free(found);
        CloseHandle(file);
    }
    if (!path) {
        size_t length = strlen(own);
        path = static_cast<char*>(malloc(length + 1));
        if (!path) return nullptr;
        memcpy(path, own, length + 1);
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

// The launcher's command line for its program, in a copy it may write into, as
// CreateProcessW may: exactly as the launcher got it, but for a blank and the
// arguments text put in right behind its first word as that was typed.
static wchar_t* programCommandLine(const char* arguments)
{
    const wchar_t* line = GetCommandLineW();
    size_t units = 0, first = 0;
    while (line[units]) ++units;
    if (line[0] == L'"') {
        for (first = 1; line[first] && line[first] != L'"'; ++first) {
        }
        if (line[first]) ++first;
    } else {
        while (line[first] && line[first] != L' ' && line[first] != L'\t') ++first;
    }
    size_t inserted = 0;
    char* expanded = arguments ? replaceLauncherDir(arguments, true, ownDirectory) : nullptr;
    wchar_t* text = arguments ? toWide(expanded ? expanded : arguments, size_t(-1), &inserted) : nullptr;
    free(expanded);
    if (arguments && !text) return nullptr;
    size_t extra = arguments ? inserted + 1 : 0;
    wchar_t* copy = static_cast<wchar_t*>(malloc((units + extra + 1) * sizeof(wchar_t)));
    if (copy) {
        memcpy(copy, line, first * sizeof(wchar_t));
        if (arguments) {
            copy[first] = L' ';
            memcpy(copy + first + 1, text, inserted * sizeof(wchar_t));
        }
        memcpy(copy + first + extra, line + first, (units - first + 1) * sizeof(wchar_t));
    }
    free(text);
    return copy;
}

int startProgram(const char* sourceName, const char* program, char** /*argv*/, const char* arguments,
                 const char* directory, StartReport report)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (program) {
        STARTUPINFOW startup;
        GetStartupInfoW(&startup);
        startup.lpReserved = nullptr;
        PROCESS_INFORMATION process;
        wchar_t* copy = programCommandLine(arguments);
        wchar_t* application = toWide(program);
        wchar_t* folder = directory ? toWide(directory) : nullptr;
        if (copy && application && (folder || !directory)) {
            if (report) {
                char* shown = toUtf8(copy);
                if (shown) report(program, shown);
                free(shown);
            }
            SetConsoleCtrlHandler(keepWaiting, TRUE);
            if (!job && (job = CreateJobObjectW(nullptr, nullptr)) && !killOnClose(true)) {
                CloseHandle(job);
                job = nullptr;
            }
            // Suspended until it is in the job, so that nothing it starts escapes.
            if (CreateProcessW(application, copy, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, folder,
                               &startup, &process)) {
                if (job && !AssignProcessToJobObject(job, process.hProcess)) {
                    CloseHandle(job);
                    job = nullptr;
                }
                ResumeThread(process.hThread);
                DWORD code;
                bool ended = WaitForSingleObject(process.hProcess, INFINITE) != WAIT_FAILED &&
                             GetExitCodeProcess(process.hProcess, &code);
                if (!ended) code = GetLastError();
                killOnClose(false);
                ExitProcess(code);
            }
            error = GetLastError();
            SetConsoleCtrlHandler(keepWaiting, FALSE);
        } else {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
        free(copy);
        free(application);
        free(folder);
    }
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(0x1300, nullptr, error, 0x400, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    char* message = length > 0 && text ? toUtf8(text, length) : nullptr;
    if (message)
        printError("%s: CreateProcess(%s): %s\n", sourceName, program, message);
    else
        printError("%s: CreateProcess(%s): error %lu\n", sourceName, program, error);
    free(message);
    if (text) LocalFree(text);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
}

int isOwnImage(const char* path)
{
    BY_HANDLE_FILE_INFORMATION program, self;
    const char* own = ownPath();
    if (!own) return -1;
    // Files that differ in size or last write are not the same file, and two
    // attribute reads cost far less than opening both files (the volume serial
    // is the dear part). A link reports its own attributes, so it is always
    // looked at through the file it leads to.
    WIN32_FILE_ATTRIBUTE_DATA programData, selfData;
    wchar_t* programName = toWide(path);
    wchar_t* ownName = toWide(own);
    bool differ = programName && ownName && GetFileAttributesExW(programName, GetFileExInfoStandard, &programData) &&
                  !(programData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  GetFileAttributesExW(ownName, GetFileExInfoStandard, &selfData) &&
                  (programData.nFileSizeLow != selfData.nFileSizeLow ||
                   programData.nFileSizeHigh != selfData.nFileSizeHigh ||
                   programData.ftLastWriteTime.dwLowDateTime != selfData.ftLastWriteTime.dwLowDateTime ||
                   programData.ftLastWriteTime.dwHighDateTime != selfData.ftLastWriteTime.dwHighDateTime);
    free(programName);
    free(ownName);
    if (differ) return 0;
    if (!fileIdentity(own, &self)) return -1;
    return fileIdentity(path, &program) && sameFile(program, self);
}

char** startArguments(int* argc)
{
    char* line = toUtf8(GetCommandLineW());
    char** argv = line ? splitCommandLine(line, argc) : nullptr;
    if (!argv) ExitProcess(ENOMEM);
    // With nothing typed, the program is named by its file.
    if (line[0] == '\0')
        if (const char* own = ownPath()) argv[0] = const_cast<char*>(own);
    free(line);
    return argv;
}

void endProcess(int status) { ExitProcess(status); }
