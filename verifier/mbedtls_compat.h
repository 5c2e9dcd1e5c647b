// The few mbed TLS calls whose form differs between the 2.x and 3.x lines, under one spelling.
// 2.28 names the status-returning SHA-256 calls with a "_ret" suffix and has no output-size or
// random-generator arguments where 3.x has them; everything else the verifier and the package
// tool use is the same in both.
#pragma once

#include <mbedtls/version.h>

#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

typedef int (*compat_rng_fn)(void *rng_state, unsigned char *output, size_t length);

#if MBEDTLS_VERSION_NUMBER < 0x03000000

static inline int compat_sha256_starts(mbedtls_sha256_context *ctx, int is224)
{
  return mbedtls_sha256_starts_ret(ctx, is224);
}

static inline int compat_sha256_update(mbedtls_sha256_context *ctx, const unsigned char *input,
                                       size_t length)
{
  return mbedtls_sha256_update_ret(ctx, input, length);
}

static inline int compat_sha256_finish(mbedtls_sha256_context *ctx, unsigned char output[32])
{
  return mbedtls_sha256_finish_ret(ctx, output);
}

#if defined(MBEDTLS_FS_IO)  // key files: the package tool only
static inline int compat_pk_parse_keyfile(mbedtls_pk_context *ctx, const char *path,
                                          compat_rng_fn f_rng, void *p_rng)
{
  (void)f_rng;
  (void)p_rng;
  return mbedtls_pk_parse_keyfile(ctx, path, NULL);
}
#endif

static inline int compat_ecdsa_write_signature(mbedtls_ecdsa_context *ctx, mbedtls_md_type_t md_alg,
                                               const unsigned char *hash, size_t hash_len,
                                               unsigned char *sig, size_t sig_size, size_t *sig_len,
                                               compat_rng_fn f_rng, void *p_rng)
{
  (void)sig_size;  // 2.x writes at most MBEDTLS_ECDSA_MAX_LEN bytes
  return mbedtls_ecdsa_write_signature(ctx, md_alg, hash, hash_len, sig, sig_len, f_rng, p_rng);
}

#else

static inline int compat_sha256_starts(mbedtls_sha256_context *ctx, int is224)
{
  return mbedtls_sha256_starts(ctx, is224);
}

static inline int compat_sha256_update(mbedtls_sha256_context *ctx, const unsigned char *input,
                                       size_t length)
{
  return mbedtls_sha256_update(ctx, input, length);
}

static inline int compat_sha256_finish(mbedtls_sha256_context *ctx, unsigned char output[32])
{
  return mbedtls_sha256_finish(ctx, output);
}

#if defined(MBEDTLS_FS_IO)  // key files: the package tool only
static inline int compat_pk_parse_keyfile(mbedtls_pk_context *ctx, const char *path,
                                          compat_rng_fn f_rng, void *p_rng)
{
  return mbedtls_pk_parse_keyfile(ctx, path, NULL, f_rng, p_rng);
}
#endif

static inline int compat_ecdsa_write_signature(mbedtls_ecdsa_context *ctx, mbedtls_md_type_t md_alg,
                                               const unsigned char *hash, size_t hash_len,
                                               unsigned char *sig, size_t sig_size, size_t *sig_len,
                                               compat_rng_fn f_rng, void *p_rng)
{
  return mbedtls_ecdsa_write_signature(ctx, md_alg, hash, hash_len, sig, sig_size, sig_len, f_rng,
                                       p_rng);
}

#endif
