#include <errno.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include "core/entry.h"
#include "core/message.h"
#include "core/text.h"
#include "platform/platform.h"

// The C runtime's environment already ignores the case of names and keeps one
// entry per name, so the runtime's own calls give the designed behaviour. A name
// ends at its first '=', so one holding '=' is never set.
const char* envLookup(const char* name)
{
    if (name[0] == '\0' || strchr(name, '=')) return nullptr;
    return getenv(name);
}

int envUpdate(char* text)
{
    if (text[0] == '=' || _putenv(text) != 0) return -1;
    free(text);  // the runtime keeps a copy of its own
    return 0;
}

// The program's own file as the system reports it; none if it does not fit.
static const char* ownPath()
{
    static char path[32768];  // any path GetModuleFileNameA reports
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length > 0 && length < sizeof path ? path : nullptr;
}

FILE* openSelfImage(const char* argv0)
{
    const char* own = ownPath();
    return fopen(own ? own : argv0, "rb");
}

// Windows reports why a file call failed through GetLastError; the messages
// here are made from errno, so the few codes a file call meets are mapped once.
static int errnoFromLastError()
{
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

int outputOpen(OutputFile* output, const char* name)
{
    *output = OutputFile{};
    HANDLE existing = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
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

    size_t length = strlen(name);
    output->finalName = static_cast<char*>(malloc(length + 1));
    output->tempName = static_cast<char*>(malloc(length + 32));
    if (!output->finalName || !output->tempName) {
        free(output->finalName);
        free(output->tempName);
        *output = OutputFile{};
        return ENOMEM;
    }
    memcpy(output->finalName, name, length + 1);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        formatText(output->tempName, length + 32, "%s.%lu-%u.tmp", name, GetCurrentProcessId(), attempt);
        file = CreateFileA(output->tempName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        int error = errnoFromLastError();
        free(output->tempName);
        free(output->finalName);
        *output = OutputFile{};
        return error;
    }
    output->handle = reinterpret_cast<intptr_t>(file);
    output->open = true;
    return 0;
}

size_t outputWrite(OutputFile* output, const char* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        DWORD ask = length - done > 0x40000000 ? 0x40000000 : DWORD(length - done);
        DWORD put = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(output->handle), data + done, ask, &put, nullptr) || put == 0) {
            errno = errnoFromLastError();
            break;
        }
        done += put;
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
    HANDLE file = reinterpret_cast<HANDLE>(output->handle);
    if (!output->tempName) {
        int status = CloseHandle(file) ? 0 : -1;
        int error = status == 0 ? 0 : errnoFromLastError();
        release(output);
        errno = error;
        return status;
    }
    // On disk before it replaces anything: a crash leaves the old file or the new.
    int status = FlushFileBuffers(file) ? 0 : -1;
    int error = status == 0 ? 0 : errnoFromLastError();
    if (!CloseHandle(file) && status == 0) {
        status = -1;
        error = errnoFromLastError();
    }
    if (status == 0 &&
        !MoveFileExA(output->tempName, output->finalName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        status = -1;
        error = errnoFromLastError();
    }
    if (status != 0) DeleteFileA(output->tempName);
    release(output);
    errno = error;
    return status;
}

void outputDiscard(OutputFile* output)
{
    if (!output->open) return;
    CloseHandle(reinterpret_cast<HANDLE>(output->handle));
    if (output->tempName) DeleteFileA(output->tempName);
    release(output);
}

void makeOwnerWritable(const char* name) { _chmod(name, _S_IREAD | _S_IWRITE); }

// The program decides what an interrupt means; the launcher keeps waiting for it
// and ends with its code. A handler routine, unlike ignoring the events, is not
// inherited by the program.
static BOOL WINAPI keepWaiting(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

int startProgram(const char* sourceName, const char* program, char** /*argv*/)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (program) {
        STARTUPINFOA startup;
        GetStartupInfoA(&startup);
        startup.lpReserved = nullptr;
        PROCESS_INFORMATION process;
        SetConsoleCtrlHandler(keepWaiting, TRUE);
        if (CreateProcessA(program, GetCommandLineA(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process)) {
            DWORD code;
            if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_FAILED &&
                GetExitCodeProcess(process.hProcess, &code))
                ExitProcess(code);
            ExitProcess(GetLastError());
        }
        error = GetLastError();
        SetConsoleCtrlHandler(keepWaiting, FALSE);
    }
    char* text = nullptr;
    DWORD length = FormatMessageA(0x1300, nullptr, error, 0x400, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length > 0 && text) {
        printError("%s: CreateProcess(%s): %s\n", sourceName, program, text);
        LocalFree(text);
    } else {
        printError("%s: CreateProcess(%s): error %lu\n", sourceName, program, error);
    }
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
}

static bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION* info)
{
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool known = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return known;
}

bool isOwnImage(const char* path)
{
    BY_HANDLE_FILE_INFORMATION program, self;
    const char* own = ownPath();
    return own && fileIdentity(path, &program) && fileIdentity(own, &self) &&
           program.dwVolumeSerialNumber == self.dwVolumeSerialNumber &&
           program.nFileIndexHigh == self.nFileIndexHigh && program.nFileIndexLow == self.nFileIndexLow;
}

// The program's own start-up, in place of the toolchain's: msvcrt.dll already
// sets up its streams, heap and environment when it loads, so all that is left is
// the argument vector and the exit. This keeps every launcher small and its start
// short.
struct StartupInfo {
    int newMode;
};
extern "C" int __cdecl __getmainargs(int* argc, char*** argv, char*** envp, int expandWildcards, StartupInfo* info);

extern "C" void mainCRTStartup()
{
    int argc = 0;
    char** argv = nullptr;
    char** envp = nullptr;
    StartupInfo info{0};
    // No wildcard expansion: the arguments reach the program as typed.
    if (__getmainargs(&argc, &argv, &envp, 0, &info) != 0) ExitProcess(255);
    exit(entry(argc, argv, envp));
}

// stdin and stderr reach the runtime's stream table through __acrt_iob_func. The
// toolchain's own copy of that routine brings unwind tables (a section of their
// own in the image) for one line of code, so the program supplies it, and the
// import pointer its callers go through.
#define LS_TEXT(x) #x
#define LS_NAME(prefix, name) LS_TEXT(prefix) name
extern "C" FILE* (__cdecl* const iobImport)() __asm__("__imp_" LS_NAME(__USER_LABEL_PREFIX__, "__iob_func"));
static FILE* __cdecl streamAt(unsigned index) { return iobImport() + index; }
extern "C" FILE* (__cdecl* const acrtIobImport)(unsigned) __asm__(
    "__imp_" LS_NAME(__USER_LABEL_PREFIX__, "__acrt_iob_func")) = streamAt;
