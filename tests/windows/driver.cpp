// Test fixture: starts the rest of its own command line with CreateProcess and
// prints the full 32-bit exit code, which wine would cut to 8 bits on its way out.
#include <stdio.h>
#include <windows.h>

static char* restOfCommandLine()
{
    char* line = GetCommandLineA();
    bool quoted = false;
    for (; *line && (quoted || (*line != ' ' && *line != '\t')); ++line)
        if (*line == '"') quoted = !quoted;
    if (*line) ++line;  // exactly one blank: the rest is passed on as it stands
    return line;
}

int main()
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, restOfCommandLine(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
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
