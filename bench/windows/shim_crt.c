/* The same shim as an ordinary C program: main() and the C runtime (msvcrt.dll)
   around it. The difference from the bare shim is what loading the runtime costs. */
#include <windows.h>

int main(void)
{
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION process;
    if (!CreateProcessA(LS_BENCH_TARGET, GetCommandLineA(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return 127;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return (int)code;
}
