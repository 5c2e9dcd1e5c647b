// Layout of a firmware package, shared by the verifier's reader and the package tool.
//
// A package is four fields, one after the other, with no magic number, padding or version:
//   offset 0      4 bytes  size_info      L, image length, unsigned 32-bit big-endian, not 0
//   offset 4      L bytes  fw_image       the drive's firmware image (opaque)
//   offset 4+L    2 bytes  sig_size_info  S, signature length, unsigned 16-bit big-endian, 1..141
//   offset 6+L    S bytes  sig            DER ECDSA signature (P-256) over SHA-256(fw_image)
// Nothing after the signature is read. Only fw_image is covered by the signature.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  PKG_SIZE_INFO_LEN = 4,        // size_info field
  PKG_SIG_SIZE_INFO_LEN = 2,    // sig_size_info field
  PKG_SIG_MAX = 141,            // largest S the reader takes (and the size of its signature buffer)
  PKG_READ_PIECE = 4096,        // the image is streamed through a buffer of this size
  PKG_DIGEST_LEN = 32,          // SHA-256

  // The one package the updater carries: its fixed view is L = 0x200000 and S = 71.
  PKG_SHIPPED_IMAGE_LEN = 0x00200000,
  PKG_SHIPPED_SIG_LEN = 71,
  PKG_SHIPPED_TOTAL_LEN =
      PKG_SIZE_INFO_LEN + PKG_SHIPPED_IMAGE_LEN + PKG_SIG_SIZE_INFO_LEN + PKG_SHIPPED_SIG_LEN,
  PKG_SHIPPED_IMAGE_OFFSET = PKG_SIZE_INFO_LEN,
};
static_assert(PKG_SHIPPED_TOTAL_LEN == 2097229, "the shipped package is 2,097,229 bytes");

// Big-endian field access; no packed structures.
static inline uint32_t pkg_get_be32(const unsigned char *p)
{
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline uint16_t pkg_get_be16(const unsigned char *p)
{
  return (uint16_t)(((unsigned)p[0] << 8) | (unsigned)p[1]);
}

static inline void pkg_put_be32(unsigned char *p, uint32_t value)
{
  p[0] = (unsigned char)(value >> 24);
  p[1] = (unsigned char)(value >> 16);
  p[2] = (unsigned char)(value >> 8);
  p[3] = (unsigned char)value;
}

static inline void pkg_put_be16(unsigned char *p, uint16_t value)
{
  p[0] = (unsigned char)(value >> 8);
  p[1] = (unsigned char)value;
}
