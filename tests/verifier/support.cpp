/*
 * Prepares the packages the verifier tests use, runs the verifier on them and records what it did.
 * Package bytes come from the shipped file or from an image signed here, then go to a child
 * process or straight to the reader through a memory source that logs its reads. A failure to
 * read, write, sign or parse throws std::runtime_error, so a broken setup is not taken for a
 * verdict. The exception is signer_key_matches, which answers false so that a test can skip before
 * it signs.
 */
#include "support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "child_process.h"
#include "tools/pack.h"
#include "verifier/package_format.h"
#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

namespace vt {

Bytes read_file(const std::filesystem::path &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &path, std::span<const std::uint8_t> data)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed open leaves the stream in a failed state too, so this one test covers both the open
  // and the write.
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TempDir::TempDir()
{
  std::string templ = (std::filesystem::temp_directory_path() / "kx28t-verifier-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so templ must be writable and holds the real
  // folder name afterwards.
  if (mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir()
{
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              std::span<const std::uint8_t> input)
{
  testing_support::ChildOptions options;
  options.env = env;
  options.input.assign(input.begin(), input.end());
  testing_support::ChildRun child = testing_support::RunProgram(argv, options);
  RunResult result;
  result.exit_status = child.status;
  result.signal = child.signal;
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  result.max_rss_kib = child.maxRssKib;
  return result;
}

const Bytes &shipped_package()
{
  // Read once, on the first call. Every caller shares this vector, so a test that changes bytes
  // works on its own copy.
  static const Bytes package = read_file(Paths::package());
  return package;
}

Bytes shipped_image()
{
  const Bytes &p = shipped_package();
  std::uint32_t len = pkg_get_be32(p.data());
  return Bytes(p.begin() + PKG_SIZE_INFO_LEN, p.begin() + PKG_SIZE_INFO_LEN + len);
}

Bytes shipped_signature()
{
  const Bytes &p = shipped_package();
  // Offset of the signature's length field: with a 5000-byte image it is 5004, and the signature
  // starts at 5006.
  std::size_t at = PKG_SIZE_INFO_LEN + pkg_get_be32(p.data());
  std::uint16_t len = pkg_get_be16(p.data() + at);
  return Bytes(p.begin() + at + PKG_SIG_SIZE_INFO_LEN, p.begin() + at + PKG_SIG_SIZE_INFO_LEN + len);
}

bool signer_key_matches()
{
  std::string error;
  pack::Key priv, cert;
  if (!priv.load_private(Paths::signer_key(), &error) ||
      !cert.load_certificate_text(clicert_pem, clicert_pem_len, &error))
    return false;
  // Signing a fixed text with the private key and checking it with the certificate's key shows
  // whether the two form a pair.
  Bytes digest = pack::sha256(bytes_of("key check"));
  std::optional<Bytes> sig = pack::sign_digest(priv.ecdsa(), digest, &error);
  return sig && pack::verify_digest(cert.ecdsa(), digest, *sig);
}

Bytes sign_with(const std::string &key_path, std::span<const std::uint8_t> image)
{
  std::string error;
  pack::Key key;
  if (!key.load_private(key_path, &error))
    throw std::runtime_error(error);
  std::optional<Bytes> sig = pack::sign_digest(key.ecdsa(), pack::sha256(image), &error);
  if (!sig)
    throw std::runtime_error(error);
  return *sig;
}

Bytes package_of(std::span<const std::uint8_t> image, std::span<const std::uint8_t> sig)
{
  return pack::make_package(image, sig);
}

Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content, int long_form_bytes)
{
  Bytes out{tag};
  if (long_form_bytes == 0) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    // The caller picks the number of length bytes, so longer forms than needed can be made: 200
    // bytes of content give 81 C8 with one and 82 00 C8 with two.
    out.push_back(static_cast<std::uint8_t>(0x80 | long_form_bytes));
    // Bytes from the fifth up are written as zero, since shifting a 32-bit size by 32 or more is
    // undefined.
    for (int i = long_form_bytes - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(i >= 4 ? 0 : content.size() >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts)
{
  Bytes out;
  for (auto p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

RS split_signature(std::span<const std::uint8_t> sig)
{
  if (sig.size() < 8 || sig[0] != 0x30 || sig[2] != 0x02)
    throw std::runtime_error("not a short-form DER signature");
  std::size_t r_len = sig[3];
  // Offset of the tag of s. With a 33-byte r it is 37, the length of s is at 38 and its content
  // starts at 39.
  std::size_t s_at = 4 + r_len;
  std::size_t s_len = sig[s_at + 1];
  return RS{Bytes(sig.begin() + 4, sig.begin() + 4 + static_cast<long>(r_len)),
            Bytes(sig.begin() + static_cast<long>(s_at) + 2,
                  sig.begin() + static_cast<long>(s_at + 2 + s_len))};
}

namespace {

struct MemorySource {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  ReaderRun *record = nullptr;
};

std::size_t read_memory(void *source, unsigned char *dest, std::size_t count)
{
  auto *m = static_cast<MemorySource *>(source);
  // The position never passes the end, so the subtraction cannot wrap. With 100 bytes left, a
  // request for 904 returns 100 and the next one returns 0.
  std::size_t n = std::min(count, m->data.size() - m->at);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0)
    std::memcpy(dest, m->data.data() + m->at, n);
  m->at += n;
  m->record->requested.push_back(count);
  m->record->returned.push_back(n);
  return n;
}

}  // namespace

namespace {

ReaderRun run_reader_on(std::span<const std::uint8_t> package, const char *signer_pem,
                        std::size_t signer_len, const char *fw_name)
{
  ReaderRun result;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  if (parse_signer_certificate_text(&crt, signer_pem, signer_len) != 0) {
    // The certificate context has no destructor, so it is freed by hand before the throw.
    mbedtls_x509_crt_free(&crt);
    throw std::runtime_error("the signer certificate does not parse");
  }
  MemorySource source{package, 0, &result};
  // The key belongs to crt, which therefore stays alive until the reader has returned.
  result.status = capture_stdout(
      [&] { return read_fw_package(read_memory, &source, fw_name, mbedtls_pk_ec(crt.pk)); },
      &result.out);
  result.consumed = source.at;
  mbedtls_x509_crt_free(&crt);
  return result;
}

}  // namespace

ReaderRun run_reader(std::span<const std::uint8_t> package, const char *fw_name)
{
  return run_reader_on(package, clicert_pem, clicert_pem_len, fw_name);
}

ReaderRun run_reader_with_signer(std::span<const std::uint8_t> package, const std::string &signer_pem,
                                 const char *fw_name)
{
  // The length counts the NUL that c_str supplies, because the library takes text as PEM only with
  // it included.
  return run_reader_on(package, signer_pem.c_str(), signer_pem.size() + 1, fw_name);
}

}  // namespace vt
