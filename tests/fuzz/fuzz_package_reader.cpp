// libFuzzer target for the package reader: each input is a package file's bytes, copied into a
// buffer of exactly its size (so the sanitizers see any read past it) and read to its verdict
// with the built-in signer key.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "verifier/package_format.h"
#include "verifier/verifier.h"

namespace {

struct Input {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t at;
};

std::size_t read_input(void *source, unsigned char *dest, std::size_t count)
{
  auto *in = static_cast<Input *>(source);
  std::size_t n = count < in->size - in->at ? count : in->size - in->at;
  std::memcpy(dest, in->data + in->at, n);
  in->at += n;
  return n;
}

mbedtls_x509_crt signer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  mbedtls_x509_crt_init(&signer);
  if (parse_signer_certificate(&signer) != 0)
    std::abort();
  // The refusal messages are the reader's normal output; they are not what is fuzzed.
  if (std::freopen("/dev/null", "w", stdout) == nullptr)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  if (size != 0)
    std::memcpy(copy.get(), data, size);
  Input in{copy.get(), size, 0};

  std::uint16_t status = read_fw_package(read_input, &in, "fuzz.bin", mbedtls_pk_ec(signer.pk));

  switch (status) {
  case VERIFY_OK:
  case VERIFY_BAD_IMAGE:
  case VERIFY_BAD_SIG_SIZE:
  case VERIFY_BAD_SIGNATURE:
    break;
  default:
    std::abort();  // the reader has no other verdicts
  }
  // Never past the signature: when both length fields were read, nothing after 6 + L + S.
  if (size >= 4) {
    std::uint64_t len = pkg_get_be32(copy.get());
    if (size >= 6 + len) {
      std::uint64_t end = 6 + len + pkg_get_be16(copy.get() + 4 + len);
      if (in.at > end)
        std::abort();
    }
  }
  return 0;
}
