#include "builder/builder.h"

#include <stdlib.h>
#include <string.h>

#include "builder/intake.h"
#include "builder/show.h"
#include "builder/stamper.h"
#include "builder/verify.h"
#include "platform/message.h"
#include "core/scriptblock.h"
#include "core/text.h"
#include "platform/platform.h"
#include "script/check.h"

static const char kGuide[] =
    "Writes outfile: a copy of this program that runs the script (standard\n"
    "input), then a program with its command line, and ends with its code.\n"
    "Commands (any case): source: TEXT  ifdef $NAME {  ifexist PATH {  }else{\n"
    "  addPath $NAME SEP X (or X SEP $NAME)  setEnv NAME TEXT  unsetEnv NAME\n"
    "  echoError WORDS  arguments: TEXT  workDir: PATH  exec PROGRAM  # note\n"
#ifdef _WIN32
    // The Windows zip holds the Windows builds alone.
    "<launcherDir>: the launcher's folder. --from: a file, or win32, win64,\n"
    "arm64; --gui: no console window. See launchstamp(1).\n";
#else
    "<launcherDir>: the launcher's folder. --from: a file, or win32, win64,\n"
    "arm64, native; --gui: no console window. See launchstamp(1).\n";
#endif

// A template named by its build alone (win32, win64, arm64, native): the one
// installed with this program (share/launchstamp/templates of its prefix, or
// bin for native), else one beside it in a folder of the build's name, as in
// the Windows zip and in a build tree (build/win64, build/winarm64,
// build/native). When there is none, none, after a message that names every
// place looked at. None for any other name, which is a file's.
static char* installedTemplate(const char* name)
{
    if (!isBuildName(name)) return nullptr;
    bool native = sameText(name, "native");
    // The ARM64 build's tree is build/winarm64.
    const char* const forms[] = {native ? "bin/launchstamp" : "share/launchstamp/templates/launchstamp-%s.exe",
                                 native ? "%s/launchstamp" : "%s/launchstamp.exe",
                                 sameText(name, "arm64") ? "win%s/launchstamp.exe" : nullptr};
    char* tried[3] = {};
    int count = 0;
    for (const char* form : forms) {
        if (!form) break;
        char* relative = formatHeap(form, name);
        char* path = relative ? installedFile(relative) : nullptr;
        free(relative);
        Input probe;
        if (path && inputOpen(&probe, path) == 0) {
            inputClose(&probe);
            for (int i = 0; i < count; ++i) free(tried[i]);
            return path;
        }
        tried[count++] = path;
    }
    if (count == 2)
        printEscaped("no %s template: looked for %s and %s\n", name, tried[0], tried[1]);
    else
        printEscaped("no %s template: looked for %s, %s and %s\n", name, tried[0], tried[1], tried[2]);
    for (int i = 0; i < count; ++i) free(tried[i]);
    return nullptr;
}

// --verify is for the machines where launchers are made and reviewed; the
// Windows launchers leave it out.
#ifdef _WIN32
#define LS_VERIFY_USAGE ""
#else
#define LS_VERIFY_USAGE "       %s --verify launcher [template]\n"
#endif

// Only an unconfigured program reads these words, and only as its whole first
// argument; any other first word names the output file.
static int option(int argc, char** argv, int* status)
{
    const char* word = argv[1];
    if (sameText(word, "--help") || sameText(word, "-h")) {
        *status = printTo(1,
                          "usage: %s < script outfile\n"
                          "       %s [--from TEMPLATE] [--gui] outfile < script\n"
                          "       %s --show launcher\n" LS_VERIFY_USAGE "%s",
                          argv[0], argv[0], argv[0],
#ifndef _WIN32
                          argv[0],
#endif
                          kGuide);
        return 1;
    }
    if (sameText(word, "--version")) {
        *status = printTo(1, "%s", "launchstamp " LS_VERSION "\n");  // one text: --verify finds it in a template
        return 1;
    }
#ifndef _WIN32
    if (sameText(word, "--verify")) {
        if (argc < 3 || argc > 4) {
            printError("usage: %s --verify launcher [template]\n", argv[0]);
            *status = 22;
        } else {
            *status = verifyLauncher(argv[0], argv[2], argc > 3 ? argv[3] : nullptr, installedTemplate);
        }
        return 1;
    }
#endif
    if (sameText(word, "--show")) {
        if (argc < 3) {
            printError("usage: %s --show launcher\n", argv[0]);
            *status = 22;
        } else {
            *status = showScript(argv[0], argv[2]);
        }
        return 1;
    }
    return 0;
}

// The script as it will stand in the block, or none after a message: 22 for an
// empty script or one holding a NUL byte, 12 for one too long for the block.
static char* takeScript(const char* programName, int* status)
{
    // A forgotten "<" would leave the builder waiting in silence.
    if (const char* end = terminalEndOfInput())
        printError("%s: reading the launch script from standard input; end it with %s\n", programName, end);
    Input standard = standardInput();
    ScriptText script;
    int error = readAll(&standard, kMaxScript, &script);
    if (error != 0) {
        printError("%s: standard input: %s\n", programName, errorText(error));
        *status = error;
        return nullptr;
    }
    *status = 0;
    if (script.nulAt != kNotFound && script.wide) {
        printError("%s: standard input is UTF-16 (a NUL byte at offset %lu): save the script as UTF-8\n", programName, static_cast<unsigned long>(script.nulAt));
        *status = 22;
    } else if (script.nulAt != kNotFound) {
        printError("%s: standard input holds a NUL byte at offset %lu\n", programName,
                   static_cast<unsigned long>(script.nulAt));
        *status = 22;
    } else if (script.length == 0) {
        printError("%s: zero-length input\n", programName);
        *status = 22;
    } else if (script.length > kMaxScript) {
        printError("%s: %lu input bytes won't fit into my %lu-byte buffer\n", programName,
                   static_cast<unsigned long>(script.length), static_cast<unsigned long>(kBlockSize));
        *status = 12;
    }
    if (*status == 0) return script.text;
    free(script.text);
    return nullptr;
}

// Options stand before the output's name, each a whole word compared exactly;
// "--" ends them. A word there that looks like an option but is none, or an
// option after the output's name, is a mistake that would make a wrong file:
// the usage, and 22.
static int usage(const char* programName, const char* word, const char* why)
{
    if (word) printError("%s: %s: %s\n", programName, word, why);
    printError("usage: %s < script outfile\n", programName);
    return 22;
}

int builderRun(int argc, char** argv)
{
    int status = 0;
    if (argc >= 2 && option(argc, argv, &status)) return status;
    bool gui = false;
    const char* from = nullptr;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        if (sameText(argv[at], "--")) {
            ++at;
            break;
        }
        if (sameText(argv[at], "--gui"))
            gui = true;
        else if (sameText(argv[at], "--from") && at + 1 < argc)
            from = argv[++at];
        else
            return usage(argv[0], argv[at], sameText(argv[at], "--from") ? "names no template" : "no such option");
    }
    if (at >= argc || argv[at][0] == '\0') return usage(argv[0], nullptr, nullptr);
    const char* output = argv[at];
    for (int later = at + 1; later < argc; ++later)
        if (argv[later][0] == '-') return usage(argv[0], argv[later], "options stand before outfile");
    // Replacing the file the script is read from would lose the script.
    if (isStandardInput(output)) {
        printError("%s: %s: the script is read from this file\n", argv[0], output);
        return 22;
    }
    const char* programFile = argv[0];
    char* installed = from ? installedTemplate(from) : nullptr;
    if (installed) programFile = installed;
    else if (from) programFile = from;
    if (from && !installed && isBuildName(from)) return 2;  // ENOENT, after the places looked at
    // The template made into a launcher would be lost as a template.
    if (from && isSameFile(programFile, output)) {
        printError("%s: %s: the template is this file: name another outfile\n", argv[0], output);
        free(installed);
        return 22;
    }
    char* script = takeScript(argv[0], &status);
    if (!script) {
        free(installed);
        return status;
    }
    if (kScriptCheck) checkScript(argv[0], script);
    Input input;
    int error = from ? inputOpen(&input, programFile) : selfImageOpen(&input, argv[0], &programFile);
    if (error != 0) {
        reportError(programFile, error);
        free(installed);
        free(script);
        return error;
    }
    // A build that fails leaves every file as it was, its mode too.
    status = stampImage(&input, programFile, output, script, strlen(script), gui);
    inputClose(&input);
    free(installed);
    free(script);
    return status;
}
