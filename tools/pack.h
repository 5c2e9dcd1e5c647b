// Making and reading firmware packages (the layout is in verifier/package_format.h): the code of
// the package tool fwpack, also used by the tests to build their packages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <mbedtls/ecdsa.h>
#include <mbedtls/pk.h>

namespace pack {

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> read_file(const std::string &path, std::string *error);
bool write_file(const std::string &path, std::span<const std::uint8_t> data, std::string *error);

Bytes sha256(std::span<const std::uint8_t> data);

// A private or public key read from a PEM file (or, for a certificate, its public key).
class Key {
public:
  Key();
  ~Key();
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;

  // Reads an EC private key (PEM or DER). False with error filled on failure.
  bool load_private(const std::string &path, std::string *error);
  // Takes the public key of the certificate in path (PEM). False with error filled on failure.
  bool load_certificate(const std::string &path, std::string *error);
  // Takes the public key of the certificate text (PEM, NUL counted in length, or DER).
  bool load_certificate_text(const char *text, std::size_t length, std::string *error);

  // The ECDSA context of the key, or null when the key is not an EC key.
  mbedtls_ecdsa_context *ecdsa();
  std::string subject() const { return subject_; }

private:
  mbedtls_pk_context pk_;
  std::string subject_;
};

// Signs a SHA-256 digest with ECDSA, deterministically (RFC 6979: the nonce derives from the key
// and the digest, so the same inputs give the same signature). The DER Ecdsa-Sig-Value, or
// nothing with error filled.
std::optional<Bytes> sign_digest(mbedtls_ecdsa_context *key, std::span<const std::uint8_t> digest,
                                 std::string *error);

// Checks a DER signature over a SHA-256 digest exactly as the verifier does.
bool verify_digest(mbedtls_ecdsa_context *key, std::span<const std::uint8_t> digest,
                   std::span<const std::uint8_t> signature);

// The four fields: size_info, image, sig_size_info, signature. Image and signature sizes must fit
// their fields (checked by the caller).
Bytes make_package(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature);

// A package taken apart field by field. error is empty when the fields are all present.
struct Fields {
  std::uint32_t image_len = 0;
  std::span<const std::uint8_t> image;
  std::uint16_t sig_len = 0;
  std::span<const std::uint8_t> sig;
  std::size_t trailing = 0;  // bytes after the signature (ignored by the verifier)
  std::string error;
};
Fields parse_package(std::span<const std::uint8_t> package);

// The shape of a DER Ecdsa-Sig-Value: the content lengths of r and s as encoded, when the bytes
// are one SEQUENCE of exactly two INTEGERs in short-form lengths and nothing else.
struct DerShape {
  std::size_t r_len = 0;
  std::size_t s_len = 0;
};
std::optional<DerShape> der_shape(std::span<const std::uint8_t> signature);

// The generated firmware image: "KX28T-FW", the 4-character revision, the tweak big-endian, then
// deterministic filler (bytes of a xorshift32 sequence seeded with 0x4B583238), size bytes in all.
Bytes make_firmware_image(std::string_view revision, std::uint32_t tweak, std::size_t size);

std::string hex(std::span<const std::uint8_t> data);

}  // namespace pack
