// The library's SHA-256 and SHA-224 (MBEDTLS_SHA256_ALT): message buffering, padding and the
// length, with the compression of verifier/sha256_block.c. Every run of whole blocks in an
// update goes to the block function in one call, so the state is unpacked and packed once per
// call rather than once per block.
#include <string.h>

#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include "verifier/sha256_block.h"

// Initial hash values: SHA-256 takes the first 32 bits of the fractional parts of the square
// roots of the first eight primes; SHA-224 the second 32 bits of those of the ninth to sixteenth.
static const uint32_t sha256_initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};
static const uint32_t sha224_initial[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939, 0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};

void mbedtls_sha256_init(mbedtls_sha256_context *ctx)
{
  memset(ctx, 0, sizeof *ctx);
}

void mbedtls_sha256_free(mbedtls_sha256_context *ctx)
{
  if (ctx != NULL)
    mbedtls_platform_zeroize(ctx, sizeof *ctx);
}

void mbedtls_sha256_clone(mbedtls_sha256_context *dst, const mbedtls_sha256_context *src)
{
  *dst = *src;
}

static int sha256_starts(mbedtls_sha256_context *ctx, int is224)
{
  if (is224 != 0 && is224 != 1)
    return MBEDTLS_ERR_SHA256_BAD_INPUT_DATA;
  memcpy(ctx->state, is224 ? sha224_initial : sha256_initial, sizeof ctx->state);
  ctx->length = 0;
  ctx->is224 = is224;
  return 0;
}

static int sha256_update(mbedtls_sha256_context *ctx, const unsigned char *input, size_t ilen)
{
  size_t used = (size_t)(ctx->length & 63);

  if (ilen == 0)
    return 0;
  ctx->length += ilen;

  // Complete the buffered block first.
  if (used > 0) {
    size_t take = 64 - used;
    if (ilen < take) {
      memcpy(ctx->buffer + used, input, ilen);
      return 0;
    }
    memcpy(ctx->buffer + used, input, take);
    sha256_block_run(ctx->state, ctx->buffer, 1);
    input += take;
    ilen -= take;
  }

  // Whole blocks straight from the input, then keep the rest.
  if (ilen >= 64) {
    sha256_block_run(ctx->state, input, ilen / 64);
    input += ilen & ~(size_t)63;
    ilen &= 63;
  }
  if (ilen > 0)
    memcpy(ctx->buffer, input, ilen);
  return 0;
}

// The padding: a 1 bit, zeros up to 56 bytes into the last block, and the message length in bits
// as a 64-bit big-endian number.
static int sha256_finish(mbedtls_sha256_context *ctx, unsigned char *output)
{
  size_t used = (size_t)(ctx->length & 63);
  uint64_t bits = ctx->length << 3;
  int i;

  ctx->buffer[used++] = 0x80;
  if (used > 56) {
    memset(ctx->buffer + used, 0, 64 - used);
    sha256_block_run(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  memset(ctx->buffer + used, 0, 56 - used);
  for (i = 0; i < 8; i++)
    ctx->buffer[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
  sha256_block_run(ctx->state, ctx->buffer, 1);

  for (i = 0; i < (ctx->is224 ? 7 : 8); i++) {
    output[4 * i] = (unsigned char)(ctx->state[i] >> 24);
    output[4 * i + 1] = (unsigned char)(ctx->state[i] >> 16);
    output[4 * i + 2] = (unsigned char)(ctx->state[i] >> 8);
    output[4 * i + 3] = (unsigned char)ctx->state[i];
  }
  return 0;
}

int mbedtls_internal_sha256_process(mbedtls_sha256_context *ctx, const unsigned char data[64])
{
  sha256_block_run(ctx->state, data, 1);
  return 0;
}

#if MBEDTLS_VERSION_NUMBER < 0x03000000

int mbedtls_sha256_starts_ret(mbedtls_sha256_context *ctx, int is224)
{
  return sha256_starts(ctx, is224);
}

int mbedtls_sha256_update_ret(mbedtls_sha256_context *ctx, const unsigned char *input, size_t ilen)
{
  return sha256_update(ctx, input, ilen);
}

int mbedtls_sha256_finish_ret(mbedtls_sha256_context *ctx, unsigned char output[32])
{
  return sha256_finish(ctx, output);
}

#if !defined(MBEDTLS_DEPRECATED_REMOVED)
void mbedtls_sha256_starts(mbedtls_sha256_context *ctx, int is224)
{
  (void)sha256_starts(ctx, is224);
}

void mbedtls_sha256_update(mbedtls_sha256_context *ctx, const unsigned char *input, size_t ilen)
{
  (void)sha256_update(ctx, input, ilen);
}

void mbedtls_sha256_finish(mbedtls_sha256_context *ctx, unsigned char output[32])
{
  (void)sha256_finish(ctx, output);
}

void mbedtls_sha256_process(mbedtls_sha256_context *ctx, const unsigned char data[64])
{
  (void)mbedtls_internal_sha256_process(ctx, data);
}
#endif

#else

int mbedtls_sha256_starts(mbedtls_sha256_context *ctx, int is224)
{
  return sha256_starts(ctx, is224);
}

int mbedtls_sha256_update(mbedtls_sha256_context *ctx, const unsigned char *input, size_t ilen)
{
  return sha256_update(ctx, input, ilen);
}

int mbedtls_sha256_finish(mbedtls_sha256_context *ctx, unsigned char *output)
{
  return sha256_finish(ctx, output);
}

#endif
