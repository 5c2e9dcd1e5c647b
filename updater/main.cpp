// The updater program: no options; the exit status tells the outcome of the run.

#include "platform/process.h"
#include "updater/updater.h"

int main(void)
{
    PlatProcessInit();
    return UpdaterMain();
}
