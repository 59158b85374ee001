/* The physical limit of a launcher on POSIX: one more exec and nothing else. */
#include <unistd.h>

int main(int argc, char** argv)
{
    (void)argc;
    execv(LS_BENCH_TARGET, argv);
    return 127;
}
