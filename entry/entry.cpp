#include "entry/entry.h"

#include "builder/builder.h"
#include "core/scriptblock.h"
#include "platform/platform.h"
#include "script/exec.h"
#include "script/interpreter.h"

int entry(int argc, char** argv, char** /*envp*/)
{
    if (argc < 1) return 22;
    if (scriptBlock[0] != '\0') {
        launcherStarts(argv);
        int status = runScript(launcherScript(scriptBlock), execCommand);
        // A script that ran out after a program failed to start did not succeed.
        return status == 0 ? startFailure : status;
    }
    return builderRun(argc, argv);
}
