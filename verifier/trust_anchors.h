// The verifier's built-in trust anchors, generated at build time from the PEM files of the trust
// folder (KX28T_TRUST_DIR): root.pem and signer.pem. Each text is one PEM certificate with
// carriage return and line feed line ends, NUL-terminated; each length counts that NUL, because
// mbed TLS parses a text as PEM only when the length it is given includes the terminator.
#pragma once

#include <stddef.h>

extern const char cacert_pem[];    // the root certificate
extern const size_t cacert_pem_len;
extern const char clicert_pem[];   // the signer certificate, issued by the root
extern const size_t clicert_pem_len;
