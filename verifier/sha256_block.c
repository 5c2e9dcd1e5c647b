// SHA-256 compression of 64-byte blocks, as the hash standard defines it: for each block a
// message schedule of 64 words and 64 rounds over the working variables a..h, added into the
// state. The padding and the length are verifier/sha256_context.c's.
#include "verifier/sha256_block.h"

#if defined(__i386__) || defined(__x86_64__)
#define SHA256_BLOCK_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA256_BLOCK_X86 0
#endif

// The round constants: the first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
static const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// ---- Portable C ----

static inline uint32_t rotr(uint32_t x, unsigned n)
{
  return (x >> n) | (x << (32 - n));
}
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z)
{
  return (x & y) ^ (~x & z);
}
static inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z)
{
  return (x & y) ^ (x & z) ^ (y & z);
}
static inline uint32_t big_sigma0(uint32_t x)
{
  return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
static inline uint32_t big_sigma1(uint32_t x)
{
  return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
static inline uint32_t small_sigma0(uint32_t x)
{
  return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
static inline uint32_t small_sigma1(uint32_t x)
{
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

static void portable_one(uint32_t state[8], const unsigned char block[64])
{
  uint32_t w[64];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  int t;

  for (t = 0; t < 16; t++)
    w[t] = ((uint32_t)block[4 * t] << 24) | ((uint32_t)block[4 * t + 1] << 16) |
           ((uint32_t)block[4 * t + 2] << 8) | (uint32_t)block[4 * t + 3];
  for (t = 16; t < 64; t++)
    w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];

  for (t = 0; t < 64; t++) {
    uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + round_constants[t] + w[t];
    uint32_t t2 = big_sigma0(a) + maj(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void sha256_block_portable(uint32_t state[8], const unsigned char *blocks, size_t count)
{
  for (; count > 0; count--, blocks += 64)
    portable_one(state, blocks);
}

// ---- x86 SHA instructions ----
//
// SHA256RNDS2 runs two rounds on the state held as two registers, ABEF (A in the top lane, F in
// the lowest) and CDGH, with the two message words plus round constants in the low 64 bits of
// its third operand; it returns the new ABEF, and the old ABEF is the new CDGH. SHA256MSG1 and
// SHA256MSG2 compute the message schedule four words at a time.

#if SHA256_BLOCK_X86

#define SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds from schedule words w (W[4i..4i+3] in lanes 0..3) and round constants k.
SHA_TARGET static inline void four_rounds(__m128i *abef, __m128i *cdgh, __m128i w,
                                          const uint32_t *k)
{
  __m128i wk = _mm_add_epi32(w, _mm_loadu_si128((const __m128i *)k));
  *cdgh = _mm_sha256rnds2_epu32(*cdgh, *abef, wk);                           // rounds 4i, 4i+1
  *abef = _mm_sha256rnds2_epu32(*abef, *cdgh, _mm_shuffle_epi32(wk, 0x0E));  // rounds 4i+2, 4i+3
}

// W[t..t+3] from the sixteen words before them, four in each of a (oldest) .. d (newest):
// W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16].
SHA_TARGET static inline __m128i next_words(__m128i a, __m128i b, __m128i c, __m128i d)
{
  __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(a, b), _mm_alignr_epi8(d, c, 4));
  return _mm_sha256msg2_epu32(partial, d);
}

// The state stays in the two registers from the first block to the last; it is rearranged from
// and back to A..H once per call.
SHA_TARGET void sha256_block_sha_ni(uint32_t state[8], const unsigned char *blocks, size_t count)
{
  // Big-endian words of the block into little-endian lanes.
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  __m128i dcba = _mm_loadu_si128((const __m128i *)&state[0]);  // lanes A, B, C, D
  __m128i hgfe = _mm_loadu_si128((const __m128i *)&state[4]);  // lanes E, F, G, H
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);                // lanes B, A, D, C
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);                // lanes H, G, F, E
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);               // lanes F, E, B, A
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);            // lanes H, G, D, C

  for (; count > 0; count--, blocks += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 0)), swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 16)), swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 32)), swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(blocks + 48)), swap);
    int i;

    four_rounds(&abef, &cdgh, w0, &round_constants[0]);
    four_rounds(&abef, &cdgh, w1, &round_constants[4]);
    four_rounds(&abef, &cdgh, w2, &round_constants[8]);
    four_rounds(&abef, &cdgh, w3, &round_constants[12]);
    for (i = 16; i < 64; i += 16) {
      w0 = next_words(w0, w1, w2, w3);
      four_rounds(&abef, &cdgh, w0, &round_constants[i]);
      w1 = next_words(w1, w2, w3, w0);
      four_rounds(&abef, &cdgh, w1, &round_constants[i + 4]);
      w2 = next_words(w2, w3, w0, w1);
      four_rounds(&abef, &cdgh, w2, &round_constants[i + 8]);
      w3 = next_words(w3, w0, w1, w2);
      four_rounds(&abef, &cdgh, w3, &round_constants[i + 12]);
    }

    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Back to A..D and E..H.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);  // lanes A, B, E, F
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);  // lanes G, H, C, D
  _mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}

int sha256_block_cpu_has_sha_ni(void)
{
  unsigned max_leaf = __get_cpuid_max(0, 0);
  unsigned eax = 0, ebx = 0, ecx1 = 0, edx = 0, ebx7 = 0;
  if (max_leaf >= 1)
    __cpuid(1, eax, ebx, ecx1, edx);
  if (max_leaf >= 7) {
    unsigned ecx = 0;
    __cpuid_count(7, 0, eax, ebx7, ecx, edx);
  }
  return sha256_block_cpuid_allows_sha_ni(max_leaf, ecx1, ebx7);
}

#else

void sha256_block_sha_ni(uint32_t state[8], const unsigned char *blocks, size_t count)
{
  sha256_block_portable(state, blocks, count);
}

int sha256_block_cpu_has_sha_ni(void)
{
  return 0;
}

#endif

int sha256_block_cpuid_allows_sha_ni(uint32_t max_leaf, uint32_t leaf1_ecx, uint32_t leaf7_ebx)
{
  const uint32_t ssse3 = 1u << 9, sse41 = 1u << 19, sha = 1u << 29;
  return max_leaf >= 7 && (leaf1_ecx & ssse3) && (leaf1_ecx & sse41) && (leaf7_ebx & sha);
}

// ---- The choice ----

static sha256_block_fn by_cpu(void)
{
  return sha256_block_cpu_has_sha_ni() ? sha256_block_sha_ni : sha256_block_portable;
}

static void choose_and_run(uint32_t state[8], const unsigned char *blocks, size_t count);

// Chosen at the first block. A second thread arriving first makes the same choice.
static sha256_block_fn block_fn = choose_and_run;

static void choose_and_run(uint32_t state[8], const unsigned char *blocks, size_t count)
{
  block_fn = by_cpu();
  block_fn(state, blocks, count);
}

sha256_block_fn sha256_block_in_use(void)
{
  if (block_fn == choose_and_run)
    block_fn = by_cpu();
  return block_fn;
}

void sha256_block_force_portable(int force)
{
  block_fn = force ? sha256_block_portable : by_cpu();
}

void sha256_block_run(uint32_t state[8], const unsigned char *blocks, size_t count)
{
  block_fn(state, blocks, count);
}
