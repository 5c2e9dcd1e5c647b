// The package verifier's reader and its driver. Every refusal sets its status and leaves through
// the one clean-up path at the end of each function.
#include "verifier/verifier.h"

#include <stdio.h>
#include <string.h>

#include "verifier/mbedtls_compat.h"
#include "verifier/package_format.h"
#include "verifier/trust_anchors.h"

static size_t read_file(void *source, unsigned char *dest, size_t count)
{
  return fread(dest, 1, count, (FILE *)source);
}

uint16_t read_fw_package(pkg_read_fn read, void *source, const char *fw_name,
                         mbedtls_ecdsa_context *key)
{
  unsigned char buf[PKG_READ_PIECE];
  unsigned char hash[PKG_DIGEST_LEN];
  unsigned char sig[PKG_SIG_MAX];
  mbedtls_sha256_context sha256_ctx;
  uint16_t status = VERIFY_BAD_SIGNATURE;
  uint32_t remaining = 0;
  uint16_t sig_len = 0;
  size_t got = 0;
  int sha_failed = 0;

  memset(buf, 0, sizeof buf);
  memset(hash, 0, sizeof hash);
  memset(sig, 0, sizeof sig);
  mbedtls_sha256_init(&sha256_ctx);

  if (read(source, buf, PKG_SIZE_INFO_LEN) < PKG_SIZE_INFO_LEN) {
    printf("##%s read size error.\n", fw_name);
    status = VERIFY_BAD_IMAGE;
    goto done;
  }
  remaining = pkg_get_be32(buf);
  if (remaining == 0) {
    printf("##%s size info is zero.\n", fw_name);
    status = VERIFY_BAD_IMAGE;
    goto done;
  }

  // L comes from the file and may be anything up to 0xFFFFFFFF: it only ever counts down by what
  // was actually read, and each read asks for at most the buffer's size.
  sha_failed |= compat_sha256_starts(&sha256_ctx, 0);
  while (remaining > 0) {
    size_t want = remaining > PKG_READ_PIECE ? (size_t)PKG_READ_PIECE : (size_t)remaining;
    memset(buf, 0, sizeof buf);
    got = read(source, buf, want);
    if (got == 0)
      break;
    if (got > want)  // a reader that claims more than it was asked for is broken
      got = want;
    sha_failed |= compat_sha256_update(&sha256_ctx, buf, got);
    remaining -= (uint32_t)got;
  }
  sha_failed |= compat_sha256_finish(&sha256_ctx, hash);

  if (remaining > 0) {
    printf("##%s size is invalid.\n", fw_name);
    status = VERIFY_BAD_IMAGE;
    goto done;
  }

  if (read(source, sig, PKG_SIG_SIZE_INFO_LEN) < PKG_SIG_SIZE_INFO_LEN) {
    printf("##Sig read size error.\n");
    status = VERIFY_BAD_SIG_SIZE;
    goto done;
  }
  sig_len = pkg_get_be16(sig);
  if (sig_len == 0 || sig_len > PKG_SIG_MAX) {
    printf("##Sig size info is invalid[%d].\n", (int)sig_len);
    status = VERIFY_BAD_SIG_SIZE;
    goto done;
  }

  // A file that ends inside the signature leaves the missing bytes zero; the check decides.
  memset(sig, 0, sizeof sig);
  (void)read(source, sig, sig_len);

  fflush(stdout);
  if (sha_failed == 0 &&
      mbedtls_ecdsa_read_signature(key, hash, sizeof hash, sig, sig_len) == 0)
    status = VERIFY_OK;
  else
    status = VERIFY_BAD_SIGNATURE;

done:
  mbedtls_sha256_free(&sha256_ctx);
  return status;
}

uint16_t verify_fw_package_with_signer(const char *prefix, const char *fw_name,
                                       const char *signer_pem, size_t signer_len)
{
  char fw_path_name[VERIFY_PATH_MAX];
  // The file's stdio buffer: the reader asks for 4,096 bytes at a time, and this lets each
  // system call bring in many of those pieces. Valid until the fclose below.
  char file_buffer[VERIFY_FILE_BUFFER];
  mbedtls_x509_crt dm_crt;
  mbedtls_ecdsa_context *key = NULL;
  FILE *file = NULL;
  uint16_t status = VERIFY_BAD_SIGNATURE;

  memset(fw_path_name, 0, sizeof fw_path_name);
  mbedtls_x509_crt_init(&dm_crt);

  if (fw_name == NULL) {
    printf("### fw_name is NULL value.\n");
    status = VERIFY_NO_NAME;
    goto done;
  }

  fflush(stdout);
  if (verify_certificate_chain() != 0) {
    printf("### verification of the certificate(s) failed.\n");
    status = VERIFY_CHAIN_FAILED;
    goto done;
  }

  fflush(stdout);
  // A signer certificate whose key is not an EC key cannot check an ECDSA signature: it counts
  // as a certificate that does not parse for that purpose.
  if (parse_signer_certificate_text(&dm_crt, signer_pem, signer_len) != 0 ||
      !mbedtls_pk_can_do(&dm_crt.pk, MBEDTLS_PK_ECDSA)) {
    printf(" -> mbedtls_x509_crt_parse failed.\n");
    status = VERIFY_SIGNER_PARSE;
    goto done;
  }
  key = mbedtls_pk_ec(dm_crt.pk);
  fflush(stdout);

  // A path that does not fit fw_path_name is refused as one that cannot be opened; the messages
  // show it as the open would have. Lengths are compared separately so the sum cannot wrap.
  {
    size_t prefix_len = strlen(prefix);
    size_t name_len = strlen(fw_name);
    if (prefix_len >= sizeof fw_path_name || name_len >= sizeof fw_path_name - prefix_len) {
      printf("%s%s open error\n", prefix, fw_name);
      printf("%s open error\n", fw_name);
      status = VERIFY_OPEN_FAILED;
      goto done;
    }
    memcpy(fw_path_name, prefix, prefix_len);
    memcpy(fw_path_name + prefix_len, fw_name, name_len + 1);
  }

  file = fopen(fw_path_name, "rb");
  if (file == NULL) {
    printf("%s open error\n", fw_path_name);
    printf("%s open error\n", fw_name);
    status = VERIFY_OPEN_FAILED;
    goto done;
  }
  // Without the larger buffer the reads are only slower, so a refusal changes nothing.
  (void)setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer);

  status = read_fw_package(read_file, file, fw_name, key);

done:
  mbedtls_x509_crt_free(&dm_crt);
  if (file != NULL)
    fclose(file);
  return status;
}

uint16_t verify_fw_package(const char *prefix, const char *fw_name)
{
  return verify_fw_package_with_signer(prefix, fw_name, clicert_pem, clicert_pem_len);
}
