// The SHA-256 context of the library's SHA-256 (MBEDTLS_SHA256_ALT), whose functions are in
// verifier/sha256_context.c. mbed TLS's sha256.h includes this file by its bare name; callers use
// the context only through those functions.
#pragma once

#include <stdint.h>

typedef struct mbedtls_sha256_context {
  uint32_t state[8];         // the intermediate hash value H0..H7
  uint64_t length;           // bytes hashed since the start
  unsigned char buffer[64];  // the first length % 64 bytes of the block being filled
  int is224;                 // 1: SHA-224 (its initial value, 28 bytes of output)
} mbedtls_sha256_context;
