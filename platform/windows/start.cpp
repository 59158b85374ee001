// Windows: starting a program. Its command line, the job that ties it to the
// launcher, the console's events, and the wait for its end.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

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
static wchar_t* programCommandLine(const char* arguments, size_t* firstEnd)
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
    *firstEnd = first;
    size_t inserted = 0;
    wchar_t* text = arguments ? toWide(arguments, size_t(-1), &inserted) : nullptr;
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

// A batch file runs in cmd.exe, which reads the text after /c as commands, not
// as a program's arguments: handed the launcher's command line it would start
// the launcher again, and an argument could run anything. So cmd.exe gets the
// batch file's name and each argument the launcher got (as the C runtime split
// them) in double quotes: a quote doubled, backslashes before a quote doubled
// as the runtime reads them, and every % followed by %cd:~,% (which expands to
// nothing), so that cmd sees plain words: no &, |, < or > acts and no variable
// is expanded, and the batch file passes on with %* what a program would have
// got. A line break would end the command whatever the quotes: such an
// argument is refused. The arguments text goes first, as written: the
// script's author writes it for cmd.

// One word so quoted, and a blank, at out (room for 9 bytes a byte and 3);
// returns the end, or none for a line break.
static char* putQuoted(char* out, const char* word)
{
    *out++ = '"';
    for (const char* at = word;; ++at) {
        char c = *at;
        if (c == '\r' || c == '\n') return nullptr;
        if (c == '"' || !c)
            for (const char* back = at; back > word && back[-1] == '\\'; --back) *out++ = '\\';
        if (!c) break;
        *out++ = c;
        if (c == '"') *out++ = '"';
        if (c == '%') out = static_cast<char*>(memcpy(out, "%cd:~,%", 7)) + 7;
    }
    *out++ = '"';
    *out++ = ' ';
    return out;
}

// cmd.exe's command line for a batch file, on the heap; none when memory runs
// out or an argument is refused (*refused names it).
static wchar_t* batchCommandLine(const char* batch, char** argv, const char* arguments, const char** refused)
{
    size_t size = 40 + strlen(arguments) + 9 * strlen(batch);
    for (char** word = argv + 1; *word; ++word) size += 3 + 9 * strlen(*word);
    char* line = static_cast<char*>(malloc(size));
    char* out = line ? putQuoted(line + formatText(line, size, "cmd.exe /d /v:off /s /c \""), batch) : nullptr;
    if (out) out += formatText(out, size, *arguments ? "%s " : "", arguments);
    for (char** word = argv + 1; out && *word; ++word)
        if (!(out = putQuoted(out, *word))) *refused = *word;
    // The quote that closes the text after /c, in place of the last blank.
    wchar_t* wide = out ? memcpy(out - 1, "\"", 2), toWide(line) : nullptr;
    free(line);
    return wide;
}

// The end of the launcher: it waits for its program and ends with its code.
// The program has copies of the standard handles of its own: a reader of a
// pipe or a file sees its end when the program closes it, not when the
// launcher ends. Nothing is written through them any more. (A console handle
// is left: closing it ends nothing.)
[[noreturn]] static void endWithProgram(HANDLE process)
{
    for (DWORD which = STD_INPUT_HANDLE; which >= STD_ERROR_HANDLE; --which) {
        HANDLE handle = GetStdHandle(which);
        if (GetFileType(handle) != FILE_TYPE_CHAR) CloseHandle(handle);
    }
    DWORD code;
    bool ended = WaitForSingleObject(process, INFINITE) != WAIT_FAILED && GetExitCodeProcess(process, &code);
    if (!ended) code = GetLastError();
    killOnClose(false);
    ExitProcess(code);
}

// A program that must run as administrator is started by the shell, which
// asks the user. It gets a console of its own and not the launcher's standard
// handles (the system passes none across), nor does it join the job; the
// launcher waits for it all the same. Returns the error when it did not start
// (1223 when the user said no).
static DWORD startElevated(const wchar_t* program, const wchar_t* parameters, const wchar_t* folder)
{
    using Execute = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
    auto execute = reinterpret_cast<Execute>(reinterpret_cast<void*>(systemRoutine(L"shell32", "ShellExecuteExW")));
    SHELLEXECUTEINFOW info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program;
    info.lpParameters = parameters;
    info.lpDirectory = folder;
    info.nShow = SW_SHOWNORMAL;
    if (execute && execute(&info)) endWithProgram(info.hProcess);
    return GetLastError();
}

// The error of a program that must run as administrator (ERROR_ELEVATION_REQUIRED,
// which the runtime headers at hand lack).
constexpr DWORD kElevationRequired = 740;

// A name ending in .bat or .cmd, in any case.
static bool isBatchFile(const char* name)
{
    size_t length = strlen(name);
    unsigned extension = 0;
    if (length > 4) memcpy(&extension, name + length - 4, 4);
    extension |= 0x20202000;  // the letters in lower case
    return extension == 0x7461622e || extension == 0x646d632e;  // ".bat", ".cmd"
}

int startProgram(const char* sourceName, const char* program, char** argv, const char* arguments,
                 const char* directory, StartReport report)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    // cmd.exe looks for a batch file from the folder it starts in, the work
    // folder: one named relative to the launcher's is named by its full path.
    char* fullBatch = nullptr;
    if (program && directory && isBatchFile(program)) {
        wchar_t* wide = toWide(program);
        wchar_t* full = wide ? static_cast<wchar_t*>(malloc(32768 * sizeof(wchar_t))) : nullptr;
        DWORD got = full ? GetFullPathNameW(wide, 32768, full, nullptr) : 0;
        if (got > 0 && got < 32768) fullBatch = toUtf8(full);
        if (fullBatch) program = fullBatch;
        free(wide);
        free(full);
    }
    if (program) {
        bool batch = isBatchFile(program);
        error = ERROR_NOT_ENOUGH_MEMORY;
        STARTUPINFOW startup;
        GetStartupInfoW(&startup);
        startup.lpReserved = nullptr;
        PROCESS_INFORMATION process;
        char* expanded = arguments ? replaceLauncherDir(arguments, true, ownDirectory) : nullptr;
        if (expanded) arguments = expanded;
        const char* refused = nullptr;
        size_t firstEnd = 0;  // where the program's arguments start in its command line
        wchar_t* copy = batch ? batchCommandLine(program, argv, arguments ? arguments : "", &refused)
                              : programCommandLine(arguments, &firstEnd);
        free(expanded);
        if (refused) {
            printEscaped("%s: CreateProcess(%s): a line break in an argument: %s\n", sourceName, program, refused);
            free(fullBatch);
            return 126;
        }
        wchar_t* application;
        if (batch) {
            // cmd.exe from the system's folder, whatever PATH or COMSPEC say.
            const UINT room = 32768;
            application = static_cast<wchar_t*>(malloc((room + 8) * sizeof(wchar_t)));
            // (No folder, no name: no program.)
            UINT got = application ? (*application = 0, GetSystemDirectoryW(application, room)) : 0;
            if (got - 1 < room - 1) memcpy(application + got, L"\\cmd.exe", 9 * sizeof(wchar_t));
        } else {
            application = toWide(program);  // as typed: the system takes a long one where it allows long names
        }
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
                endWithProgram(process.hProcess);
            }
            error = GetLastError();
            if (error == kElevationRequired) error = startElevated(application, copy + firstEnd, folder);
            SetConsoleCtrlHandler(keepWaiting, FALSE);
        }
        free(copy);
        free(application);
        free(folder);
    }
    wchar_t text[512];  // the system's texts are a line or two
    DWORD length = FormatMessageW(0x1200, nullptr, error, 0x400, text, 512, nullptr);
    char* message = length > 0 ? toUtf8(text, length) : formatHeap("error %lu", static_cast<unsigned long>(error));
    // What the script made is escaped; the system's text is its own, line end and all.
    char* prefix = formatEscaped("%s: CreateProcess(%s)", sourceName, program);
    printError("%s: %s\n", prefix, message);
    free(prefix);
    free(message);
    free(fullBatch);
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

