#include "entry/entry.h"
#include "platform/platform.h"

// The program's start on Windows, where the system calls this routine and no
// C runtime makes a main: the argument vector, the entry, the exit.
extern "C" void mainCRTStartup()
{
    int argc = 0;
    char** argv = startArguments(&argc);
    endProcess(entry(argc, argv, nullptr));
}
