// Test fixture: starts the rest of its own command line with CreateProcessW and
// prints the full 32-bit exit code, which wine would cut to 8 bits on its way out.
// Usage: driver COMMAND-LINE, driver --empty PROGRAM (an empty command line), or
// driver --app PROGRAM COMMAND-LINE (a command line whose first word is not the
// program). Texts pass as UTF-16, unchanged.
#include <stdio.h>
#include <string.h>
#include <wchar.h>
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
    }
    if (!CreateProcessW(program, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        printf("driver: CreateProcess failed: %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit=0x%08lx\n", code);
    fflush(stdout);
    return 0;
}
