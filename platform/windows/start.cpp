// Windows: starting a program. Its command line, the job that ties it to the
// launcher, the console's events, and the wait for its end.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/message.h"
#include "core/commandline.h"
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
// the launcher keeps waiting for it and ends with its code. So does a logoff,
// which every console process that runs under a service gets when any user logs
// off: the program (a service's, say) goes on, and so does its launcher.
// Closing the console and shutting down end the launcher; the program gets the
// same event and handles it itself. A handler routine, unlike ignoring the
// events, is not inherited by the program.
static BOOL WINAPI keepWaiting(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_LOGOFF_EVENT) return TRUE;
    killOnClose(false);
    return FALSE;
}

// The launcher's own command line in UTF-8, on the heap, and where its first
// word ends (*first), found as the runtime finds it.
static char* ownCommandLine(size_t* first)
{
    char* line = toUtf8(GetCommandLineW());
    if (line) *first = size_t(programNameEnd(line, nullptr) - line);
    return line;
}

// The launcher's command line for its program, in a copy it may write into, as
// CreateProcessW may: exactly as the launcher got it, but for a blank and the
// arguments text put in right behind its first word as that was typed.
static wchar_t* programCommandLine(const char* arguments)
{
    size_t first = 0;
    char* line = ownCommandLine(&first);
    size_t length = line ? strlen(line) : 0;
    size_t extra = arguments ? strlen(arguments) + 1 : 0;
    char* joined = line ? static_cast<char*>(malloc(length + extra + 1)) : nullptr;
    wchar_t* copy = nullptr;
    if (joined) {
        memcpy(joined, line, first);
        if (arguments) {
            joined[first] = ' ';
            memcpy(joined + first + 1, arguments, extra - 1);
        }
        memcpy(joined + first + extra, line + first, length - first + 1);
        copy = toWide(joined);
    }
    free(joined);
    free(line);
    return copy;
}

// A batch file runs in cmd.exe, which reads the text after /c as commands, not
// as a program's arguments: handed the launcher's command line it would start
// the launcher again, and an argument could run anything. So cmd.exe gets the
// batch file's full path and each argument the launcher got (as the C runtime
// split them) in double quotes: a quote doubled, backslashes before a quote
// doubled as the runtime reads them, and every % followed by %cd:~,% (which
// expands to nothing; /e:on keeps that so whatever the registry says), so
// that cmd sees plain words: no &, |, < or > acts and no variable is
// expanded, and the batch file passes on with %* what a program would have
// got. A line break would end the command whatever the quotes: such an
// argument is refused. The arguments text goes first, as written (the
// script's author writes it for cmd), the launcher's folder in it escaped as
// an argument is.
constexpr char kPercentEscape[] = "%cd:~,%";
constexpr size_t kPercentEscapeLength = sizeof kPercentEscape - 1;

// One byte as cmd must get it, at out; returns the end.
static char* putForCmd(char* out, char c)
{
    *out++ = c;
    if (c == '%') out = static_cast<char*>(memcpy(out, kPercentEscape, kPercentEscapeLength)) + kPercentEscapeLength;
    return out;
}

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
        out = putForCmd(out, c);
        if (c == '"') *out++ = '"';
    }
    *out++ = '"';
    *out++ = ' ';
    return out;
}

// The launcher's folder as it goes into cmd's line (see above); none when
// memory runs out.
static const char* ownDirectoryForCmd()
{
    static char* escaped = nullptr;
    const char* directory = ownDirectory();
    if (!escaped && directory) {
        escaped = static_cast<char*>(malloc((kPercentEscapeLength + 1) * strlen(directory) + 1));
        char* out = escaped;
        for (const char* at = directory; out && *at; ++at) out = putForCmd(out, *at);
        if (out) *out = '\0';
    }
    return escaped;
}

// What cmd would read as commands in the arguments text: a quote left open
// (each argument after it would stand outside quotes), or one escaped (^"
// opens nothing in cmd's line, but does in the %* a batch file hands cmd
// again), or the launcher's folder outside quotes holding a character cmd
// acts on (its % alone is escaped: %* would give the rest to cmd again). The
// reason, and in *what the text or the folder; none when the text is safe.
static const char* cmdProblem(const char* text, const char** what)
{
    bool quoted = false;
    bool escaped = false;
    for (const char* at = text; *at; ++at) {
        const char* directory = launcherDirAt(at) && !quoted ? ownDirectory() : nullptr;
        for (const char* c = directory; c && *c; ++c)
            if (strchr("&|<>^()", *c)) {
                *what = directory;
                return "cmd's characters in <launcherDir> outside quotes";
            }
        quoted ^= *at == '"';
        escaped |= *at == '^' && at[1] == '"';
    }
    if (!quoted && !escaped) return nullptr;
    *what = text;
    return "a quote left open or escaped in arguments";
}

// cmd.exe's command line for a batch file, on the heap, and its length in
// *units; none when memory runs out or an argument is refused (*refused
// names it).
static wchar_t* batchCommandLine(const char* batch, char** argv, const char* arguments, const char** refused,
                                 size_t* units)
{
    size_t size = 48 + strlen(arguments) + 9 * strlen(batch);
    for (char** word = argv + 1; *word; ++word) size += 3 + 9 * strlen(*word);
    char* line = static_cast<char*>(malloc(size));
    char* out = line ? putQuoted(line + formatText(line, size, "cmd.exe /e:on /d /v:off /s /c \""), batch) : nullptr;
    if (out) out += formatText(out, size, *arguments ? "%s " : "", arguments);
    for (char** word = argv + 1; out && *word; ++word)
        if (!(out = putQuoted(out, *word))) *refused = *word;
    // The quote that closes the text after /c, in place of the last blank.
    wchar_t* wide = out ? memcpy(out - 1, "\"", 2), toWide(line, size_t(-1), units) : nullptr;
    free(line);
    return wide;
}

// The most cmd reads of a command line; a longer one it does not run at all.
constexpr size_t kCmdLineLimit = 8191;

// A name made whole as the system makes every name it opens: absolute, the
// trailing dots and blanks of its last part dropped. UTF-8, on the heap; none
// when it cannot be made (the last error says why).
static char* fullPath(const char* name)
{
    wchar_t* wide = toWide(name);
    DWORD room = wide ? GetFullPathNameW(wide, 0, nullptr, nullptr) : 0;
    wchar_t* full = room ? static_cast<wchar_t*>(malloc(room * sizeof(wchar_t))) : nullptr;
    DWORD length = full ? GetFullPathNameW(wide, room, full, nullptr) : 0;
    char* text = length && length < room ? toUtf8(full, length) : nullptr;
    if (!wide || (room && !text)) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    free(wide);
    free(full);
    return text;
}

// A batch file: a full path ending in .bat or .cmd, in any case. (Decided on
// the name the system opens, not as typed: "run.bat." and "run.bat " are
// run.bat.)
static bool isBatchFile(const char* full)
{
    size_t length = strlen(full);
    unsigned extension = 0;
    if (length >= 4) memcpy(&extension, full + length - 4, 4);
    extension |= 0x20202000;  // the letters in lower case
    return extension == 0x7461622e || extension == 0x646d632e;  // ".bat", ".cmd"
}

// The end of the launcher: it waits for its program and ends with its code.
// The program has copies of the standard handles of its own: a reader of a
// pipe or a file sees its end when the program closes it, not when the
// launcher ends. Nothing is written through them any more. Each handle is
// closed once, though one may serve as two (output and error, as a parent that
// captures both passes them): a second close of a handle raises an exception
// under strict handle checks. (A console handle is left: closing it ends
// nothing; so is one that names no file or pipe, or none at all.)
//
// A launcher that started itself as administrator (sourceName given) keeps
// its handles: that one has a console of its own, where its messages go. When
// it ends with one of the launcher's own failures, this one says so.
[[noreturn]] static void endWithProgram(HANDLE process, const char* sourceName = nullptr)
{
    HANDLE seen[3];
    for (int which = 0; !sourceName && which < 3; ++which) {
        HANDLE handle = seen[which] = GetStdHandle(STD_INPUT_HANDLE - which);
        bool again = (which > 0 && seen[0] == handle) || (which > 1 && seen[1] == handle);
        if (again || !handle || handle == INVALID_HANDLE_VALUE) continue;
        DWORD type = GetFileType(handle);
        if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) CloseHandle(handle);
    }
    DWORD code;
    bool ended = WaitForSingleObject(process, INFINITE) != WAIT_FAILED && GetExitCodeProcess(process, &code);
    if (!ended) code = GetLastError();
    if (sourceName && (code == 126 || code == 127 || code == 255 || code == DWORD(-1)))
        printError("%s: the elevated launcher ended with %ld; its messages went to its own console\n",
                   sourceName, long(code));
    killOnClose(false);
    ExitProcess(code);
}

// The error of a program that must run as administrator (ERROR_ELEVATION_REQUIRED,
// which the runtime headers at hand lack).
constexpr DWORD kElevationRequired = 740;

// Whether the launcher runs as administrator already; a launcher that cannot
// tell counts as one, so that it never asks the user twice.
static bool isElevated()
{
    using Open = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE*);
    using Query = BOOL(WINAPI*)(HANDLE, TOKEN_INFORMATION_CLASS, void*, DWORD, DWORD*);
    auto open = reinterpret_cast<Open>(reinterpret_cast<void*>(systemRoutine(L"advapi32.dll", "OpenProcessToken")));
    auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(systemRoutine(L"advapi32.dll", "GetTokenInformation")));
    const HANDLE thisProcess = reinterpret_cast<HANDLE>(intptr_t(-1));  // what GetCurrentProcess gives
    HANDLE token;
    if (!open || !query || !open(thisProcess, TOKEN_QUERY, &token)) return true;
    TOKEN_ELEVATION elevation;
    DWORD size;
    bool known = query(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return !known || elevation.TokenIsElevated;
}

// A program that must run as administrator: the launcher starts itself again
// through the shell, which asks the user, with its own command line in its
// current folder, and waits for it. The system makes that process from the
// command line alone: it gets the system's environment, not the launcher's,
// and a console of its own, so it runs the script again (its variables, PATH
// and folder hold there) and starts the program itself. Returns the error
// when it did not start (1223 when the user said no).
static DWORD startElevated(const char* sourceName)
{
    using Execute = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
    auto execute = reinterpret_cast<Execute>(reinterpret_cast<void*>(systemRoutine(L"shell32.dll", "ShellExecuteExW")));
    size_t first = 0;
    char* line = ownCommandLine(&first);
    const char* own = ownPath();
    wchar_t* file = own ? toWide(own) : nullptr;
    wchar_t* parameters = line ? toWide(line + first) : nullptr;
    const DWORD room = 32768;
    wchar_t* folder = static_cast<wchar_t*>(malloc(room * sizeof(wchar_t)));
    DWORD got = folder ? GetCurrentDirectoryW(room, folder) : 0;
    DWORD error = got - 1 < room - 1 ? ERROR_SUCCESS : GetLastError();
    if (!file || !parameters || !folder) error = ERROR_NOT_ENOUGH_MEMORY;
    if (error == ERROR_SUCCESS) {
        SHELLEXECUTEINFOW info;
        memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"runas";
        info.lpFile = file;
        info.lpParameters = parameters;
        info.lpDirectory = folder;
        info.nShow = SW_SHOWNORMAL;
        if (execute && execute(&info)) endWithProgram(info.hProcess, sourceName);
        error = GetLastError();
    }
    free(line);
    free(file);
    free(parameters);
    free(folder);
    return error;
}

// The launcher's own image, as the linker names it. It lies in this very
// image: referred to as such (hidden), it is reached relative to the code, with
// no pointer to fix up when the image moves (the ARM64 link keeps no table).
extern "C" __attribute__((visibility("hidden"))) IMAGE_DOS_HEADER __ImageBase;

// A program started by a GUI-subsystem launcher (--gui) inherits no standard
// handles unless they are passed: such a launcher passes its valid ones. (A
// console launcher's program gets them from the system, as it always has.)
constexpr DWORD kHasShellData = 0x400;  // STARTF_HASSHELLDATA, which the headers at hand lack

static void passStandardHandles(STARTUPINFOW* startup)
{
    const char* image = reinterpret_cast<const char*>(&__ImageBase);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + __ImageBase.e_lfanew);
    if (headers->OptionalHeader.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI) return;
    HANDLE* slots[] = {&startup->hStdInput, &startup->hStdOutput, &startup->hStdError};
    for (DWORD which = 0; which < 3; ++which) {
        HANDLE handle = GetStdHandle(STD_INPUT_HANDLE - which);
        if (handle == INVALID_HANDLE_VALUE) handle = nullptr;
        // (Not with a hotkey or a monitor, which these fields hold otherwise.)
        if (handle) startup->dwFlags = (startup->dwFlags & ~(STARTF_USEHOTKEY | kHasShellData)) | STARTF_USESTDHANDLES;
        *slots[which] = handle;
    }
}

int startProgram(const char* sourceName, const char* program, char** argv, const char* arguments,
                 const char* directory, StartReport report)
{
    DWORD error = ERROR_FILE_NOT_FOUND;
    char* full = program ? fullPath(program) : nullptr;
    bool batch = full && isBatchFile(full);
    if (program && !full) error = GetLastError();
    // A batch file that is not there is a program that is not there, and a
    // folder so named a program that cannot start: cmd is started for neither.
    DWORD attributes = batch ? fileAttributes(full) : 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) error = ERROR_ACCESS_DENIED;
    if (full && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        STARTUPINFOW startup;
        GetStartupInfoW(&startup);
        startup.lpReserved = nullptr;
        passStandardHandles(&startup);
        PROCESS_INFORMATION process;
        const char* refused = nullptr;
        const char* problem = batch && arguments ? cmdProblem(arguments, &refused) : nullptr;
        char* expanded =
            arguments ? replaceLauncherDir(arguments, true, batch ? ownDirectoryForCmd : ownDirectory) : nullptr;
        // A folder that cannot be put in (memory ran out) stops the start: the
        // token itself is passed on to nobody.
        bool lost = false;
        for (const char* at = arguments; !expanded && at && *at; ++at) lost |= launcherDirAt(at);
        if (expanded) arguments = expanded;
        size_t units = 0;
        wchar_t* copy = lost || problem ? nullptr
                        : batch         ? batchCommandLine(full, argv, arguments ? arguments : "", &refused, &units)
                                        : programCommandLine(arguments);
        free(expanded);
        if (!problem && refused) problem = "a line break in an argument";
        if (problem || units > kCmdLineLimit) {
            if (problem)
                printEscaped("%s: CreateProcess(%s): %s: %s\n", sourceName, program, problem, refused);
            else
                printEscaped("%s: CreateProcess(%s): cmd.exe's line would be %lu characters; it reads %lu\n",
                             sourceName, program, static_cast<unsigned long>(units), static_cast<unsigned long>(kCmdLineLimit));
            free(copy);
            free(full);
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
            if (error == kElevationRequired && !isElevated()) error = startElevated(sourceName);
            SetConsoleCtrlHandler(keepWaiting, FALSE);
        }
        free(copy);
        free(application);
        free(folder);
    }
    free(full);
    char* message = systemErrorText(error, program);
    printEscaped("%s: CreateProcess(%s): %s\n", sourceName, program, message);
    free(message);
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

