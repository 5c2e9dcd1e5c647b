// The updater program on POSIX systems; the switches (updater.h) choose what it does and the exit
// status tells the outcome of the run.

#include <string.h>

#include "platform/process.h"
#include "updater/updater.h"

// The arguments' wide text shares one area; a command line beyond these is refused whole.
enum { MAX_ARGUMENTS = 64, ARGUMENT_AREA_CHARS = 16384 };

static wchar_t ArgumentArea[ARGUMENT_AREA_CHARS];
static const wchar_t *Arguments[MAX_ARGUMENTS];

int main(int argc, char **argv)
{
    PlatProcessInit();
    int count = argc - 1;
    uint32_t used = 0;
    for (int i = 0; i < count && i < MAX_ARGUMENTS; i++) {
        // Text from UTF-8 has at most one wide character for each byte.
        uint32_t room = (uint32_t)strlen(argv[i + 1]) + 1;
        if (room > ARGUMENT_AREA_CHARS - used) {
            count = MAX_ARGUMENTS + 1;
            break;
        }
        wchar_t *text = ArgumentArea + used;
        // An argument that is not valid text keeps its place, as NULL.
        if (PlatWideArgument(argv[i + 1], text, room) == 0 && argv[i + 1][0] != '\0') {
            Arguments[i] = NULL;
            continue;
        }
        Arguments[i] = text;
        used += room;
    }
    if (count > MAX_ARGUMENTS)
        RefuseCommandLineTooLong();
    else
        ParseArguments(count, Arguments);
    return UpdaterMain();
}
