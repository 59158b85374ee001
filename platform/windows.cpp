#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <windows.h>

#include "core/text.h"
#include "platform/platform.h"

// The C runtime's environment already ignores the case of names and keeps one
// entry per name, so the runtime's own calls give the designed behaviour.
const char* envLookup(const char* name)
{
    if (name[0] == '\0') return nullptr;
    return getenv(name);
}

int envUpdate(char* text)
{
    if (text[0] == '=' || _putenv(text) != 0) return -1;
    free(text);  // the runtime keeps a copy of its own
    return 0;
}

const char* selfImagePath(const char* argv0)
{
    static char path[MAX_PATH * 8];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length > 0 && length < sizeof path ? path : argv0;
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
    int fd = _open(name, _O_WRONLY | _O_BINARY);
    if (fd >= 0)
        _close(fd);
    else if (errno != ENOENT)
        return errno;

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
    fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        _snprintf(output->tempName, length + 32, "%s.%lu-%u.tmp", name, GetCurrentProcessId(), attempt);
        fd = _open(output->tempName, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0 || !(output->stream = _fdopen(fd, "wb"))) {
        int error = errno;
        if (fd >= 0) {
            _close(fd);
            _unlink(output->tempName);
        }
        free(output->tempName);
        free(output->finalName);
        *output = OutputFile{};
        return error;
    }
    setvbuf(output->stream, nullptr, _IONBF, 0);
    return 0;
}

static void release(OutputFile* output)
{
    free(output->tempName);
    free(output->finalName);
    *output = OutputFile{};
}

int outputCommit(OutputFile* output)
{
    int status = fflush(output->stream) == 0 ? 0 : -1;
    int error = errno;
    if (status == 0 && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(output->stream))))) {
        status = -1;
        error = errnoFromLastError();
    }
    if (fclose(output->stream) != 0 && status == 0) {
        status = -1;
        error = errno;
    }
    if (status == 0 &&
        !MoveFileExA(output->tempName, output->finalName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        status = -1;
        error = errnoFromLastError();
    }
    if (status != 0) _unlink(output->tempName);
    release(output);
    errno = error;
    return status;
}

void outputDiscard(OutputFile* output)
{
    if (!output->stream) return;
    fclose(output->stream);
    _unlink(output->tempName);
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
        fprintf(stderr, "%s: CreateProcess(%s): %s\n", orNull(sourceName), orNull(program), text);
        LocalFree(text);
    } else {
        fprintf(stderr, "%s: CreateProcess(%s): error %lu\n", orNull(sourceName), orNull(program), error);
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
    char own[MAX_PATH * 8];
    DWORD length = GetModuleFileNameA(nullptr, own, sizeof own);
    return length > 0 && length < sizeof own && fileIdentity(path, &program) && fileIdentity(own, &self) &&
           program.dwVolumeSerialNumber == self.dwVolumeSerialNumber &&
           program.nFileIndexHigh == self.nFileIndexHigh && program.nFileIndexLow == self.nFileIndexLow;
}
