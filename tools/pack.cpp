/*
 * Reads, builds, signs and takes apart firmware packages, with Mbed TLS doing the cryptography. A
 * package is a big-endian 32-bit image length, the image, a big-endian 16-bit signature length and
 * the DER signature. Signing and verifying both work on a digest made beforehand by sha256 and on
 * the EC context inside a Key, so the Key has to be loaded first and outlive the call. File and
 * library failures come back as false or an empty optional with a message in *error, parsing
 * failures as text in Fields.
 */
#include "tools/pack.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/x509_crt.h>

#include "verifier/mbedtls_compat.h"
#include "verifier/package_format.h"

namespace pack {
namespace {

// The library's codes are negative, so the sign is turned for printing: a code of -0x2180 shows as
// "(-0x2180)" after the library's own text.
std::string mbedtls_text(int code)
{
  char text[200];
  mbedtls_strerror(code, text, sizeof text);
  char number[32];
  std::snprintf(number, sizeof number, " (-0x%04X)", static_cast<unsigned>(-code));
  return std::string(text) + number;
}

// Random numbers for the library's blinding only: the signature itself does not depend on them.
struct Rng {
  // The seeded generator keeps a pointer to entropy, so an Rng must stay where it was built, and
  // the destructor frees drbg before the source it draws from.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool ready = false;
  Rng()
  {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const unsigned char label[] = "fwpack";
    ready = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, label, sizeof label) == 0;
  }
  ~Rng()
  {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

}  // namespace

std::optional<Bytes> read_file(const std::string &path, std::string *error)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open: " + std::strerror(errno);
    return std::nullopt;
  }
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": read error";
    return std::nullopt;
  }
  return data;
}

bool write_file(const std::string &path, std::span<const std::uint8_t> data, std::string *error)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a full disk may show up only here; testing the stream earlier
  // would miss it.
  out.close();
  if (!out) {
    *error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

Bytes sha256(std::span<const std::uint8_t> data)
{
  Bytes digest(PKG_DIGEST_LEN);
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  // 0 selects SHA-256; 1 would select SHA-224.
  compat_sha256_starts(&ctx, 0);
  compat_sha256_update(&ctx, data.data(), data.size());
  compat_sha256_finish(&ctx, digest.data());
  mbedtls_sha256_free(&ctx);
  return digest;
}

Key::Key() { mbedtls_pk_init(&pk_); }
Key::~Key() { mbedtls_pk_free(&pk_); }

bool Key::load_private(const std::string &path, std::string *error)
{
  Rng rng;
  int ret = compat_pk_parse_keyfile(&pk_, path.c_str(), mbedtls_ctr_drbg_random, &rng.drbg);
  if (ret != 0) {
    *error = path + ": not a private key: " + mbedtls_text(ret);
    return false;
  }
  // An RSA key file can parse without error too; ecdsa() gives null for it.
  if (ecdsa() == nullptr) {
    *error = path + ": not an EC key";
    return false;
  }
  return true;
}

bool Key::load_certificate(const std::string &path, std::string *error)
{
  std::optional<Bytes> text = read_file(path, error);
  if (!text)
    return false;
  text->push_back(0);  // PEM is parsed only with the terminator counted
  if (load_certificate_text(reinterpret_cast<const char *>(text->data()), text->size(), error))
    return true;
  *error = path + ": " + *error;
  return false;
}

// There is a single exit because crt has to be freed whatever happened: failures set *error and
// leave ok false instead of returning. When the text holds several certificates, the key of the
// first is taken.
bool Key::load_certificate_text(const char *text, std::size_t length, std::string *error)
{
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  bool ok = false;
  int ret = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(text), length);
  if (ret != 0) {
    *error = "not a certificate: " + mbedtls_text(ret);
  } else if (!mbedtls_pk_can_do(&crt.pk, MBEDTLS_PK_ECDSA)) {
    *error = "the certificate's key is not an EC key";
  } else {
    // Copy the public key out of the certificate record through its DER form.
    unsigned char der[512];
    // The DER writer fills the buffer from its end, so the data starts at der + sizeof der - len:
    // a 91-byte P-256 key sits at offset 512 - 91 = 421.
    int len = mbedtls_pk_write_pubkey_der(&crt.pk, der, sizeof der);
    // The parser wants an empty context. Clearing pk_ only now leaves an earlier key in place when
    // the certificate is refused above.
    mbedtls_pk_free(&pk_);
    mbedtls_pk_init(&pk_);
    ret = len > 0 ? mbedtls_pk_parse_public_key(&pk_, der + sizeof der - len, static_cast<size_t>(len))
                  : len;
    if (ret != 0) {
      *error = "cannot take the certificate's key: " + mbedtls_text(ret);
    } else {
      // A subject too long for name makes the call fail, but the key still loads and subject_
      // keeps its former value.
      char name[256];
      if (mbedtls_x509_dn_gets(name, sizeof name, &crt.subject) > 0)
        subject_ = name;
      ok = true;
    }
  }
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// The pointer belongs to pk_ and is invalid once the Key is destroyed or loaded again. Null also
// stands for a Key with nothing loaded.
mbedtls_ecdsa_context *Key::ecdsa()
{
  if (!mbedtls_pk_can_do(&pk_, MBEDTLS_PK_ECDSA))
    return nullptr;
  return mbedtls_pk_ec(pk_);
}

std::optional<Bytes> sign_digest(mbedtls_ecdsa_context *key, std::span<const std::uint8_t> digest,
                                 std::string *error)
{
  Rng rng;
  if (!rng.ready) {
    *error = "no random source for the signature's blinding";
    return std::nullopt;
  }
  Bytes sig(MBEDTLS_ECDSA_MAX_LEN);
  size_t sig_len = 0;
  int ret = compat_ecdsa_write_signature(key, MBEDTLS_MD_SHA256, digest.data(), digest.size(),
                                         sig.data(), sig.size(), &sig_len, mbedtls_ctr_drbg_random,
                                         &rng.drbg);
  if (ret != 0) {
    *error = "signing failed: " + mbedtls_text(ret);
    return std::nullopt;
  }
  sig.resize(sig_len);
  return sig;
}

bool verify_digest(mbedtls_ecdsa_context *key, std::span<const std::uint8_t> digest,
                   std::span<const std::uint8_t> signature)
{
  // Anything but 0 counts as invalid, so malformed DER, a wrong signature and extra bytes after
  // the SEQUENCE all give false.
  return mbedtls_ecdsa_read_signature(key, digest.data(), digest.size(), signature.data(),
                                      signature.size()) == 0;
}

// The caller keeps the image within 32 bits and the signature within 16, since the casts would cut
// longer lengths without notice. A 1000-byte image and a 71-byte signature give 4 + 1000 + 2 + 71
// = 1077 bytes.
Bytes make_package(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature)
{
  Bytes out(PKG_SIZE_INFO_LEN + image.size() + PKG_SIG_SIZE_INFO_LEN + signature.size());
  pkg_put_be32(out.data(), static_cast<std::uint32_t>(image.size()));
  std::memcpy(out.data() + PKG_SIZE_INFO_LEN, image.data(), image.size());
  std::uint8_t *sig_field = out.data() + PKG_SIZE_INFO_LEN + image.size();
  pkg_put_be16(sig_field, static_cast<std::uint16_t>(signature.size()));
  if (!signature.empty())
    std::memcpy(sig_field + PKG_SIG_SIZE_INFO_LEN, signature.data(), signature.size());
  return out;
}

Fields parse_package(std::span<const std::uint8_t> package)
{
  Fields f;
  if (package.size() < PKG_SIZE_INFO_LEN) {
    f.error = "shorter than the 4-byte image length field";
    return f;
  }
  f.image_len = pkg_get_be32(package.data());
  if (f.image_len == 0) {
    f.error = "image length is 0";
    return f;
  }
  // rest counts the unread bytes and is compared before each step, so a huge length field cannot
  // carry an offset past the buffer. A 1080-byte file with a 1000-byte image and a 71-byte
  // signature gives 1076, 76, 74 and then 3 trailing bytes.
  std::size_t rest = package.size() - PKG_SIZE_INFO_LEN;
  if (rest < f.image_len) {
    f.error = "the file ends inside the image (" + std::to_string(rest) + " of " +
              std::to_string(f.image_len) + " bytes)";
    return f;
  }
  f.image = package.subspan(PKG_SIZE_INFO_LEN, f.image_len);
  rest -= f.image_len;
  if (rest < PKG_SIG_SIZE_INFO_LEN) {
    f.error = "the file ends before the signature length field";
    return f;
  }
  const std::size_t sig_field = PKG_SIZE_INFO_LEN + f.image_len;
  f.sig_len = pkg_get_be16(package.data() + sig_field);
  rest -= PKG_SIG_SIZE_INFO_LEN;
  if (f.sig_len == 0 || f.sig_len > PKG_SIG_MAX) {
    f.error = "signature length " + std::to_string(f.sig_len) + " is outside 1.." +
              std::to_string(PKG_SIG_MAX);
    return f;
  }
  if (rest < f.sig_len) {
    f.error = "the file ends inside the signature (" + std::to_string(rest) + " of " +
              std::to_string(f.sig_len) + " bytes)";
    return f;
  }
  f.sig = package.subspan(sig_field + PKG_SIG_SIZE_INFO_LEN, f.sig_len);
  f.trailing = rest - f.sig_len;
  return f;
}

std::optional<DerShape> der_shape(std::span<const std::uint8_t> sig)
{
  // SEQUENCE { INTEGER r, INTEGER s } with one-byte lengths (all a P-256 signature needs).
  if (sig.size() < 2 || sig[0] != 0x30 || sig[1] >= 0x80 || sig[1] + 2u != sig.size())
    return std::nullopt;
  // A 71-byte signature starts with 0x30 0x45 (69 + 2 = 71). An r of 32 bytes moves at from 2 to
  // 36, and an s of 33 moves it to 71, the end. The lengths include the leading zero byte that DER
  // adds where the top bit is set.
  DerShape shape;
  std::size_t at = 2;
  for (std::size_t *len : {&shape.r_len, &shape.s_len}) {
    if (at + 2 > sig.size() || sig[at] != 0x02 || sig[at + 1] >= 0x80)
      return std::nullopt;
    *len = sig[at + 1];
    at += 2 + *len;
    if (at > sig.size())
      return std::nullopt;
  }
  if (at != sig.size())
    return std::nullopt;
  return shape;
}

// The filler after the 16-byte header does not depend on revision or tweak, so images of one size
// differ only in bytes 8 to 15. A size below 16 cuts the header short.
Bytes make_firmware_image(std::string_view revision, std::uint32_t tweak, std::size_t size)
{
  Bytes image(size);
  static const char magic[8] = {'K', 'X', '2', '8', 'T', '-', 'F', 'W'};
  std::uint8_t header[16] = {};
  std::memcpy(header, magic, sizeof magic);
  for (std::size_t i = 0; i < 4 && i < revision.size(); ++i)
    header[8 + i] = static_cast<std::uint8_t>(revision[i]);
  pkg_put_be32(header + 12, tweak);
  // The seed must not be 0: the shifts and XORs below would then yield nothing but zeros.
  std::uint32_t state = 0x4B583238;
  for (std::size_t i = 0; i < size; ++i) {
    if (i < sizeof header) {
      image[i] = header[i];
      continue;
    }
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<std::uint8_t>(state);
  }
  return image;
}

std::string hex(std::span<const std::uint8_t> data)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace pack
