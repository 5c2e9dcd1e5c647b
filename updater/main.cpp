// The updater program on POSIX systems; the switches (updater.h) choose what it does and the exit
// status tells the outcome of the run.

#include "platform/process.h"
#include "updater/updater.h"

// Arguments beyond these are reported as unknown and ignored.
enum { MAX_ARGUMENTS = 16, ARGUMENT_CHARS = 1024 };

static wchar_t ArgumentText[MAX_ARGUMENTS][ARGUMENT_CHARS];
static const wchar_t *Arguments[MAX_ARGUMENTS];

int main(int argc, char **argv)
{
    PlatProcessInit();
    int count = 0;
    for (int i = 1; i < argc && count < MAX_ARGUMENTS; i++) {
        if (PlatWideArgument(argv[i], ArgumentText[count], ARGUMENT_CHARS) == 0 && argv[i][0] != '\0')
            continue;
        Arguments[count] = ArgumentText[count];
        count++;
    }
    ParseArguments(count, Arguments);
    return UpdaterMain();
}
