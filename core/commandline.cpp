#include "core/commandline.h"

#include <stdlib.h>
#include <string.h>

// The program's name ends at the next blank or, when it starts with a double
// quote, at the next one; in the arguments, 2n backslashes and a quote give n backslashes and open or close
// a quoted part, 2n+1 of them and a quote give n and a literal quote, "" inside
// a quoted part gives a quote, and other backslashes stand as they are.
char** splitCommandLine(const char* line, int* count)
{
    size_t length = strlen(line);
    char** argv = static_cast<char**>(malloc((length / 2 + 2) * sizeof(char*)));
    char* out = static_cast<char*>(malloc(length + 1));
    if (!argv || !out) {
        free(argv);
        free(out);
        return nullptr;
    }
    int argc = 0;
    const char* p = line;
    argv[argc++] = out;
    if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) *out++ = *p;
        if (*p) ++p;
    } else {
        for (; *p && *p != ' ' && *p != '\t'; ++p) *out++ = *p;
    }
    *out++ = '\0';
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (!*p) break;
        argv[argc++] = out;
        bool quoted = false;
        for (;;) {
            bool copy = true;
            size_t slashes = 0;
            while (*p == '\\') ++p, ++slashes;
            if (*p == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && p[1] == '"')
                        ++p;
                    else
                        copy = false;
                    quoted = !quoted;
                }
                slashes /= 2;
            }
            while (slashes--) *out++ = '\\';
            if (!*p || (!quoted && (*p == ' ' || *p == '\t'))) break;
            if (copy) *out++ = *p;
            ++p;
        }
        *out++ = '\0';
    }
    argv[argc] = nullptr;
    *count = argc;
    return argv;
}
