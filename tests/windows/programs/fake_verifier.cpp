// A stand-in for the package verifier that judges nothing: it exits with FAKE_EXIT_STATUS.
// Built with FAKE_REFUSAL, it first prints a refusal of the package's size on its standard output.
// Built with FAKE_SLEEP_MS, it first writes its package argument and a line end to the file that
// KX28T_FAKE_VERIFIER_REPORT names (when set), then takes that long.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
#ifdef FAKE_SLEEP_MS
    const char *report = std::getenv("KX28T_FAKE_VERIFIER_REPORT");
    if (report != nullptr && argc > 1) {
        if (FILE *f = std::fopen(report, "wb")) {
            std::fprintf(f, "%s\n", argv[1]);
            std::fclose(f);
        }
    }
    Sleep(FAKE_SLEEP_MS);
#else
    (void)argc;
    (void)argv;
#endif
#ifdef FAKE_REFUSAL
    std::fputs("##FW.bin size is invalid.\n", stdout);
    std::fflush(stdout);
#endif
    return FAKE_EXIT_STATUS;
}
