#include "core/entry.h"

#include <stdio.h>

#include "builder/stamper.h"
#include "core/scriptblock.h"
#include "script/exec.h"
#include "script/interpreter.h"

char** savedArgv = nullptr;

int entry(int argc, char** argv, char** /*envp*/)
{
    // Messages must be out before the started program writes, and before
    // ExitProcess, which flushes nothing.
    setvbuf(stderr, nullptr, _IONBF, 0);
    if (argc < 1) return 22;
    if (scriptBlock[0] != '\0') {
        savedArgv = argv;
        int status = runScript(scriptBlock, execCommand);
        // A script that ran out after a program failed to start did not succeed.
        return status == 0 ? startFailure : status;
    }
    return builderRun(argc, argv);
}
