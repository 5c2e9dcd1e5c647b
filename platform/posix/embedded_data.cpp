// The data items an executable carries, linked into it at build time (target kx28t_embedded): the
// assembler includes each file's bytes into the read-only data of this object, so nothing is read
// from a file at run time. The build names the files in kx28t_embedded_paths.h:
//   KX28T_PACKAGE_FILE_NAME   the firmware package, item 101
//   KX28T_VERIFIER_FILE_NAME  the verifier executable, item 104
#include "kx28t_embedded_paths.h"
#include "platform/posix/posix.h"

#define KX28T_EMBED(name, file)                                                                    \
    __asm__(".section .rodata\n"                                                                   \
            ".balign 16\n"                                                                         \
            ".globl " #name "_begin\n"                                                             \
            ".hidden " #name "_begin\n" #name "_begin:\n"                                          \
            ".incbin \"" file "\"\n"                                                               \
            ".globl " #name "_end\n"                                                               \
            ".hidden " #name "_end\n" #name "_end:\n"                                              \
            ".previous\n");                                                                        \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char name##_begin[];            \
    extern "C" __attribute__((visibility("hidden"))) const unsigned char name##_end[];

#ifdef KX28T_PACKAGE_FILE_NAME
KX28T_EMBED(kx28t_embedded_package, KX28T_PACKAGE_FILE_NAME)
#endif
#ifdef KX28T_VERIFIER_FILE_NAME
KX28T_EMBED(kx28t_embedded_verifier, KX28T_VERIFIER_FILE_NAME)
#endif

namespace {

const PlatPosixEmbeddedItem kItems[] = {
#ifdef KX28T_PACKAGE_FILE_NAME
    {101, kx28t_embedded_package_begin, kx28t_embedded_package_end},
#endif
#ifdef KX28T_VERIFIER_FILE_NAME
    {104, kx28t_embedded_verifier_begin, kx28t_embedded_verifier_end},
#endif
    {0, nullptr, nullptr},
};

}  // namespace

extern "C" const PlatPosixEmbeddedItem *Kx28tEmbeddedItems(uint32_t *count)
{
    *count = (uint32_t)(sizeof kItems / sizeof kItems[0]) - 1;
    return kItems;
}
