// pkgauth PACKAGE: verifies a firmware package against the built-in trust anchors.
// Exit status: 0 authentic, 0xF001..0xF008 refused (a POSIX parent sees the low 8 bits).
#include "verifier/verifier.h"

int main(int argc, char **argv)
{
  // The argument count is not examined: without an argument argv[1] is the NULL that ends the
  // list. Only an empty argument list (argc 0, argv[0] already NULL) has no argv[1] to read.
  const char *fw_name = argc > 0 ? argv[1] : NULL;
  return verify_fw_package("", fw_name);
}
