// Windows: starting a program. Its command line, the job that ties it to the
// launcher, the console's events, and the wait for its end.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform/message.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"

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
    // A batch file runs in cmd.exe, which would read the launcher's command line
    // as commands: an argument could run anything. It is refused, as the
    // system refuses a file that is no program.
    size_t nameLength = program ? strlen(program) : 0;
    unsigned extension = 0;
    if (nameLength > 4) memcpy(&extension, program + nameLength - 4, 4);
    extension |= 0x20202000;  // the letters in lower case
    if (extension == 0x7461622e || extension == 0x646d632e)  // ".bat", ".cmd"
        error = ERROR_BAD_EXE_FORMAT;
    else if (program) {
        STARTUPINFOW startup;
        GetStartupInfoW(&startup);
        startup.lpReserved = nullptr;
        PROCESS_INFORMATION process;
        wchar_t* copy = programCommandLine(arguments);
        wchar_t* application = toWide(program);  // as typed: the system takes a long one where it allows long names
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
                // The program has copies of the standard handles of its own: a reader
                // of a pipe or a file sees its end when the program closes it, not
                // when the launcher ends. Nothing is written through them any more.
                // (A console handle is left: closing it ends nothing.)
                for (DWORD which = STD_INPUT_HANDLE; which >= STD_ERROR_HANDLE; --which) {
                    HANDLE handle = GetStdHandle(which);
                    if (GetFileType(handle) != FILE_TYPE_CHAR) CloseHandle(handle);
                }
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
    char* message = length > 0 && text ? toUtf8(text, length) : formatHeap("error %lu", static_cast<unsigned long>(error));
    printError("%s: CreateProcess(%s): %s\n", sourceName, program, message);
    free(message);
    if (text) LocalFree(text);
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
}

// The last write time and the size behind it, compared as one run of bytes.
constexpr size_t kWriteAndSize = 16;
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) + 4 -
                  offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) == kWriteAndSize);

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
    wchar_t* programName = widePath(path);
    wchar_t* ownName = widePath(own);
    bool differ = programName && ownName && GetFileAttributesExW(programName, GetFileExInfoStandard, &programData) &&
                  !(programData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                  GetFileAttributesExW(ownName, GetFileExInfoStandard, &selfData) &&
                  memcmp(&programData.ftLastWriteTime, &selfData.ftLastWriteTime, kWriteAndSize) != 0;
    free(programName);
    free(ownName);
    if (differ) return 0;
    if (!fileIdentity(own, &self)) return -1;
    return fileIdentity(path, &program) && sameFile(program, self);
}

