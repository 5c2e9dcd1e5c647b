// The updater program on Windows, with its arguments as the system gives them (wide); the switches
// (updater.h) choose what it does and the exit status tells the outcome of the run.

#include "platform/process.h"
#include "updater/updater.h"

int wmain(int argc, wchar_t **argv)
{
    PlatProcessInit();
    ParseArguments(argc - 1, argv + 1);
    return UpdaterMain();
}
