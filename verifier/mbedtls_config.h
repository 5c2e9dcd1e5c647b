// The mbed TLS configuration of every build (MBEDTLS_CONFIG_FILE): only what the verifier needs to
// parse its two PEM certificates, check the chain and check one ECDSA P-256 signature over a
// SHA-256 digest. The library is built from source with this file (cmake/mbedtls.cmake), so the
// native tests, the sanitizer build and the Windows executables all run the same code.
#pragma once

// Platform: the C library's calloc/free and time; gmtime_r/gmtime_s for the validity check. The
// platform layer gives Windows a terminating snprintf.
#define MBEDTLS_HAVE_ASM
#define MBEDTLS_HAVE_TIME
#define MBEDTLS_HAVE_TIME_DATE
#define MBEDTLS_PLATFORM_C

// Encodings: DER through ASN.1, PEM through Base64.
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C  // required by the ECDSA module (its signature writer)
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_PARSE_C
#define MBEDTLS_OID_C

// Public-key arithmetic: P-256 only, with its fast reduction.
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
// A verification works on public values only, so its point multiplications need no blinding and
// no random generator; a signer (the package tool) passes its own generator.
#define MBEDTLS_ECP_NO_INTERNAL_RNG

// Keys and certificates.
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CRT_PARSE_C
#define MBEDTLS_X509_CHECK_KEY_USAGE
#define MBEDTLS_X509_CHECK_EXTENDED_KEY_USAGE

// Digest: SHA-256 (and SHA-224), whose context functions are ours (verifier/sha256_context.c,
// its context type in verifier/sha256_alt/sha256_alt.h) so that runs of whole blocks reach the
// block function (verifier/sha256_block.c) in one call: the x86 SHA instructions where the CPU
// has them, portable C elsewhere.
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA256_ALT

// The host's package tool (fwpack) and the tests built beside it also sign, read key files and
// print the library's errors. Defined only where the package tool is built, never in a cross
// build; none of it changes a verification.
#if defined(KX28T_MBEDTLS_PACKAGE_TOOL)
#define MBEDTLS_FS_IO
#define MBEDTLS_ERROR_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_AES_C
#define MBEDTLS_CTR_DRBG_C
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_HMAC_DRBG_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#endif

#include "mbedtls/check_config.h"
