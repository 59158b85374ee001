// Test fixture: prints its command line and one environment variable, then exits
// with a chosen code. LS_CHILD_SHOW names the variable, LS_CHILD_EXIT the code
// (decimal or 0x hex, up to 32 bits).
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main()
{
    printf("cmdline=[%s]\n", GetCommandLineA());
    if (const char* name = getenv("LS_CHILD_SHOW")) {
        const char* value = getenv(name);
        printf("%s=%s%s%s\n", name, value ? "[" : "", value ? value : "(unset)", value ? "]" : "");
    }
    fflush(stdout);
    const char* code = getenv("LS_CHILD_EXIT");
    ExitProcess(code ? static_cast<UINT>(strtoul(code, nullptr, 0)) : 0);
}
