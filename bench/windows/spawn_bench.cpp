// Starts each variant many times with CreateProcess and reports the median time
// per start (ms), the fastest and the slowest round, timed with
// QueryPerformanceCounter. Usage: spawn_bench ROUNDS STARTS NAME=COMMANDLINE...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int byValue(const void* a, const void* b)
{
    double x = *static_cast<const double*>(a), y = *static_cast<const double*>(b);
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROUNDS STARTS NAME=COMMANDLINE...\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]), starts = atoi(argv[2]), variants = argc - 3;
    double* times = static_cast<double*>(calloc(size_t(rounds) * variants, sizeof(double)));
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Wine now and then fails to start a process on a loaded machine; the turn
    // is then timed again, a few times at most.
    int retries = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int v = 0; v < variants; ++v) {
            const char* command = strchr(argv[3 + v], '=') + 1;
            LARGE_INTEGER start, end;
            QueryPerformanceCounter(&start);
            bool failed = false;
            for (int i = 0; i < starts && !failed; ++i) {
                char line[4096];
                strncpy(line, command, sizeof line - 1);
                line[sizeof line - 1] = '\0';
                STARTUPINFOA startup{};
                startup.cb = sizeof startup;
                PROCESS_INFORMATION process;
                if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
                    fprintf(stderr, "cannot start %s: %lu\n", command, GetLastError());
                    failed = true;
                    break;
                }
                WaitForSingleObject(process.hProcess, INFINITE);
                DWORD code = 1;
                GetExitCodeProcess(process.hProcess, &code);
                CloseHandle(process.hProcess);
                CloseHandle(process.hThread);
                if (code != 0) {
                    fprintf(stderr, "%s exited with %lu\n", command, code);
                    failed = true;
                }
            }
            if (failed) {
                if (++retries > 5) return 1;
                --v;
                continue;
            }
            QueryPerformanceCounter(&end);
            times[v * rounds + round] = double(end.QuadPart - start.QuadPart) * 1e3 / double(frequency.QuadPart) / starts;
        }
    }
    for (int v = 0; v < variants; ++v) {
        double* t = times + v * rounds;
        qsort(t, rounds, sizeof(double), byValue);
        int nameLength = int(strchr(argv[3 + v], '=') - argv[3 + v]);
        printf("%.*s %.4f %.4f %.4f\n", nameLength, argv[3 + v], t[rounds / 2], t[0], t[rounds - 1]);
    }
    return 0;
}
