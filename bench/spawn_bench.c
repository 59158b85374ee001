/* Starts each variant many times and reports the median time per start (ms),
   the fastest and slowest round, and the peak resident size (KiB) seen.
   Usage: spawn_bench ROUNDS STARTS_PER_ROUND NAME=PATH...
   The variants take turns within every round, so a slow moment of the machine
   falls on all of them alike. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int byValue(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROUNDS STARTS NAME=PATH...\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]), starts = atoi(argv[2]), variants = argc - 3;
    double* times = calloc((size_t)rounds * variants, sizeof(double));
    long* peakKb = calloc((size_t)variants, sizeof(long));
    for (int round = 0; round < rounds; ++round) {
        for (int v = 0; v < variants; ++v) {
            char* path = strchr(argv[3 + v], '=') + 1;
            char* args[] = {path, "one", "two", NULL};
            double start = nowMs();
            for (int i = 0; i < starts; ++i) {
                pid_t pid;
                int status;
                if (posix_spawn(&pid, path, NULL, NULL, args, environ) != 0) return 1;
                struct rusage usage;
                wait4(pid, &status, 0, &usage);
                if (usage.ru_maxrss > peakKb[v]) peakKb[v] = usage.ru_maxrss;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    fprintf(stderr, "%s failed\n", path);
                    return 1;
                }
            }
            times[v * rounds + round] = (nowMs() - start) / starts;
        }
    }
    for (int v = 0; v < variants; ++v) {
        double* t = times + v * rounds;
        qsort(t, rounds, sizeof(double), byValue);
        int nameLength = (int)(strchr(argv[3 + v], '=') - argv[3 + v]);
        printf("%.*s %.4f %.4f %.4f %ld\n", nameLength, argv[3 + v], t[rounds / 2], t[0], t[rounds - 1], peakKb[v]);
    }
    return 0;
}
