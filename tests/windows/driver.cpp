// Test fixture: starts the rest of its own command line with CreateProcess and
// prints the full 32-bit exit code, which wine would cut to 8 bits on its way out.
// Usage: driver COMMAND-LINE, driver --empty PROGRAM (an empty command line), or
// driver --app PROGRAM COMMAND-LINE (a command line whose first word is not the
// program).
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
    static const char kEmpty[] = "--empty ", kApp[] = "--app ";
    if (strncmp(line, kEmpty, sizeof kEmpty - 1) == 0) {
        program = line + sizeof kEmpty - 1;
        line = const_cast<char*>("");
    } else if (strncmp(line, kApp, sizeof kApp - 1) == 0) {
        program = line + sizeof kApp - 1;
        line = strchr(line + sizeof kApp - 1, ' ');
        if (!line) return 2;
        *line++ = '\0';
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
