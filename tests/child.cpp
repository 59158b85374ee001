// Test fixture: prints its arguments and one environment variable, then exits
// with a chosen code. LS_CHILD_SHOW names the variable, LS_CHILD_EXIT the code;
// LS_CHILD_CWD set, it prints its working directory too.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    printf("argv=");
    for (int i = 0; i < argc; ++i) printf("[%s]", argv[i]);
    printf("\n");
    if (const char* name = getenv("LS_CHILD_SHOW")) {
        const char* value = getenv(name);
        printf("%s=%s%s%s\n", name, value ? "[" : "", value ? value : "(unset)", value ? "]" : "");
    }
    char cwd[4096];
    if (getenv("LS_CHILD_CWD") && getcwd(cwd, sizeof cwd)) printf("cwd=[%s]\n", cwd);
    const char* code = getenv("LS_CHILD_EXIT");
    return code ? int(strtol(code, nullptr, 0)) : 0;
}
