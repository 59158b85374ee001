// Windows, through kernel32 alone: the start and the small runtime. The C
// runtime DLL would cost every launcher its loading and start-up for the few
// services used here (a heap, the environment, unbuffered files, argument
// splitting), so the program supplies them itself, with the runtime's semantics.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "core/commandline.h"
#include "core/text.h"
#include "platform/message.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"

#ifdef __x86_64__
// The system moves an image to a random address only when it carries a
// relocation table, and 64-bit code addresses everything relative to itself.
// This one absolute address (among the data, which has room) is a fixup the
// linker must list: the file gets its table from the linker, as a 32-bit build
// does. The build keeps it by name. (ARM64: platform/windows/relocations.S.)
extern "C" {
__attribute__((used)) const void* ls_relocated = &ls_relocated;
}
#endif

// errno, which the runtime headers read through _errno().
extern "C" int* __cdecl _errno()
{
    static int value;
    return &value;
}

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
int errnoFromLastError()
{
    static LS_SPARE_DATA unsigned char kErrors[][2] = {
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
        {kTextFileBusy, "Text file busy"},
    };
    static LS_SPARE_DATA auto kPacked = packTexts<packedSize(kTexts)>(kTexts);
    const char* text = textFor(kPacked.bytes, error);
    return text ? text : "Unknown error";
}

char* systemErrorText(DWORD error, const char* name)
{
    wchar_t text[512];  // the system's texts are a line or two
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' '))
        --length;
    char* message = length > 0 ? toUtf8(text, length) : nullptr;
    if (!message) return formatHeap("error %lu", static_cast<unsigned long>(error));
    // The one insert the start's texts have ("Bad EXE format for %1."): the name.
    size_t bytes = strlen(message);
    size_t at = findBytes(message, bytes, "%1", 2);
    if (at >= bytes) return message;
    message[at] = '\0';
    char* whole = formatHeap("%s%s%s", message, name, message + at + 2);
    if (!whole) return message;  // the text up to the insert
    free(message);
    return whole;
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

void endProcess(int status)
{
    showHeldMessages();
    ExitProcess(status);
}

// A library (user32.dll, shell32.dll, advapi32.dll) from the system's folder alone, never
// from the program's own or the current one, and the same for what it loads
// later. A system that does not know the flag (Windows 7 without its 2011
// loader update) refuses it as an invalid parameter: there the library is
// named by its full path in the system's folder.
FARPROC systemRoutine(const wchar_t* library, const char* name)
{
    HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module && GetLastError() == ERROR_INVALID_PARAMETER) {
        const UINT room = MAX_PATH;
        wchar_t path[room + 16];  // the folder, a backslash, a name of at most 14 units
        UINT length = GetSystemDirectoryW(path, room);
        if (length > 0 && length < room) {
            wchar_t* end = path + length;
            *end++ = L'\\';
            while ((*end++ = *library++)) {
            }
            module = LoadLibraryW(path);
        }
    }
    return module ? GetProcAddress(module, name) : nullptr;
}
