// The SHA-256 block function behind mbed TLS's SHA-256 (verifier/sha256_context.c): consecutive
// 64-byte blocks into the eight-word state. Two implementations, chosen once by CPUID: the x86
// SHA instructions where the CPU has them (with SSSE3 and SSE4.1 for the shuffles and blends),
// and portable C everywhere else.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Compresses count blocks of 64 bytes, one after the other from blocks, into state (count 0:
// nothing).
typedef void (*sha256_block_fn)(uint32_t state[8], const unsigned char *blocks, size_t count);

// The two implementations. sha256_block_sha_ni must only run where sha256_block_cpu_has_sha_ni
// is true.
void sha256_block_portable(uint32_t state[8], const unsigned char *blocks, size_t count);
void sha256_block_sha_ni(uint32_t state[8], const unsigned char *blocks, size_t count);

// Whether CPUID values allow the SHA instructions: max_leaf is leaf 0's EAX, leaf1_ecx leaf 1's
// ECX (SSSE3 bit 9, SSE4.1 bit 19), leaf7_ebx leaf 7 subleaf 0's EBX (SHA bit 29).
int sha256_block_cpuid_allows_sha_ni(uint32_t max_leaf, uint32_t leaf1_ecx, uint32_t leaf7_ebx);

// That decision on this CPU (always 0 on a CPU that is not x86).
int sha256_block_cpu_has_sha_ni(void);

// The implementation the library's SHA-256 uses from now on.
sha256_block_fn sha256_block_in_use(void);

// Runs that implementation (choosing it first if no block has been hashed yet).
void sha256_block_run(uint32_t state[8], const unsigned char *blocks, size_t count);

// Test seam: non-zero makes the library use the portable implementation whatever the CPU has;
// zero returns to the choice by CPUID.
void sha256_block_force_portable(int force);

#ifdef __cplusplus
}
#endif
