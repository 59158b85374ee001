// Test fixture: starts the rest of its own command line with CreateProcessW and
// prints the full 32-bit exit code, which wine would cut to 8 bits on its way out.
// Usage: driver COMMAND-LINE, driver --empty PROGRAM (an empty command line), or
// driver --app PROGRAM COMMAND-LINE (a command line whose first word is not the
// program; the command line LS_DRIVER_LINE holds, when set, in place of the
// rest). Texts pass as UTF-16, unchanged. For a process tree (the child
// fixture's LS_CHILD_GRANDCHILD, LS_CHILD_PIDS and LS_CHILD_READY):
//   driver --kill COMMAND-LINE     ends the program once the tree is up, and says
//                                  which of the fixture and its grandchild ended
//                                  within a second
//   driver --outlive COMMAND-LINE  lets the program end, and says whether the
//                                  grandchild still runs
//   driver --in-job COMMAND-LINE   starts the program in a job that lets nothing
//                                  break away from it
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <initializer_list>
#include <windows.h>

static wchar_t* restOfCommandLine()
{
    wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line && (quoted || (*line != L' ' && *line != L'\t')); ++line)
        if (*line == L'"') quoted = !quoted;
    if (*line) ++line;  // exactly one blank: the rest is passed on as it stands
    return line;
}

// The two process ids the fixture wrote, opened for waiting and ending.
static bool treeProcesses(HANDLE* child, HANDLE* grandchild)
{
    wchar_t path[1024];
    DWORD length = GetEnvironmentVariableW(L"LS_CHILD_PIDS", path, 1024);
    HANDLE file = length > 0 && length < 1024 ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                                              : INVALID_HANDLE_VALUE;
    char text[64] = {};
    DWORD got = 0;
    if (file == INVALID_HANDLE_VALUE || !ReadFile(file, text, sizeof text - 1, &got, nullptr)) return false;
    CloseHandle(file);
    unsigned long first = 0, second = 0;
    if (sscanf(text, "%lu %lu", &first, &second) != 2) return false;
    *child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, first);
    *grandchild = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, second);
    return true;
}

static const char* state(HANDLE process, DWORD wait)
{
    if (!process || WaitForSingleObject(process, wait) == WAIT_OBJECT_0) return "ended";
    TerminateProcess(process, 1);
    return "alive";
}

int main()
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    wchar_t* line = restOfCommandLine();
    const wchar_t* program = nullptr;
    static wchar_t empty[] = L"";
    if (wcsncmp(line, L"--empty ", 8) == 0) {
        program = line + 8;
        line = empty;
    } else if (wcsncmp(line, L"--app ", 6) == 0) {
        program = line + 6;
        line = wcschr(line + 6, L' ');
        if (!line) return 2;
        *line++ = L'\0';
        static wchar_t given[4096];
        if (GetEnvironmentVariableW(L"LS_DRIVER_LINE", given, 4096)) line = given;
    }
    const wchar_t* mode = L"";
    for (const wchar_t* option : {L"--kill ", L"--outlive ", L"--in-job "})
        if (wcsncmp(line, option, wcslen(option)) == 0) {
            mode = option;
            line += wcslen(option);
        }
    HANDLE ready = nullptr;
    wchar_t event[256];
    if (GetEnvironmentVariableW(L"LS_CHILD_READY", event, 256)) ready = CreateEventW(nullptr, TRUE, FALSE, event);
    HANDLE job = nullptr;
    if (wcscmp(mode, L"--in-job ") == 0) {
        job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 3;
    }
    if (!CreateProcessW(program, line, nullptr, nullptr, TRUE, job ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup,
                        &process)) {
        printf("driver: CreateProcess failed: %lu\n", GetLastError());
        return 1;
    }
    if (job) {
        if (!AssignProcessToJobObject(job, process.hProcess)) return 4;
        ResumeThread(process.hThread);
    }
    if (wcscmp(mode, L"--kill ") == 0) {
        HANDLE child = nullptr, grandchild = nullptr;
        if (!ready || WaitForSingleObject(ready, 30000) != WAIT_OBJECT_0 || !treeProcesses(&child, &grandchild)) return 5;
        TerminateProcess(process.hProcess, 9);
        WaitForSingleObject(process.hProcess, INFINITE);
        printf("child=%s grandchild=%s\n", state(child, 1000), state(grandchild, 1000));
        fflush(stdout);
        return 0;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    if (wcscmp(mode, L"--outlive ") == 0) {
        HANDLE child = nullptr, grandchild = nullptr;
        if (!treeProcesses(&child, &grandchild)) return 5;
        printf("grandchild=%s\n", state(grandchild, 0));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit=0x%08lx\n", code);
    fflush(stdout);
    return 0;
}
