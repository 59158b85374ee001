#include "core/commandline.h"

#include <stdlib.h>
#include <string.h>

const char* programNameEnd(const char* line, char* out)
{
    bool quoted = false;
    for (; *line && (quoted || (*line != ' ' && *line != '\t')); ++line) {
        if (*line == '"')
            quoted = !quoted;
        else if (out)
            *out++ = *line;
    }
    if (out) *out = '\0';
    return line;
}

// In the arguments, 2n backslashes and a quote give n backslashes and open or
// close a quoted part, 2n+1 of them and a quote give n and a literal quote, ""
// inside a quoted part gives a quote and the part goes on, and other
// backslashes stand as they are.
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
    argv[argc++] = out;
    const char* p = programNameEnd(line, out);
    out += strlen(out) + 1;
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
                        copy = false, quoted = !quoted;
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
