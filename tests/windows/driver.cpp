// Test fixture: starts the rest of its own command line with CreateProcess and
// prints the full 32-bit exit code, which wine would cut to 8 bits on its way out.
// Usage: driver COMMAND-LINE, or driver --empty PROGRAM.
#include <stdio.h>
#include <string.h>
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
    // "--empty PROGRAM" starts PROGRAM with an empty command line, as some
    // callers of CreateProcess do.
    char* line = restOfCommandLine();
    const char* program = nullptr;
    static const char kEmpty[] = "--empty ";
    if (strncmp(line, kEmpty, sizeof kEmpty - 1) == 0) {
        program = line + sizeof kEmpty - 1;
        line = const_cast<char*>("");
    }
    if (!CreateProcessA(program, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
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
