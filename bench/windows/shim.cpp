// The limit of a launcher on Windows: start the program with the same command
// line, wait, pass its exit code on. Nothing else, not even the runtime's start-up.
#include <windows.h>

extern "C" void shimStart()
{
    STARTUPINFOA startup;
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION process;
    if (!CreateProcessA(LS_BENCH_TARGET, GetCommandLineA(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        ExitProcess(127);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    ExitProcess(code);
}
