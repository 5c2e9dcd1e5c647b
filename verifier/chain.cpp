// Certificate chain check and the parse of the signer certificate, on the built-in trust anchors
// or on given certificate texts.
#include <mbedtls/x509.h>

#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

// Time rule: an expired certificate fails the chain, one whose validity has yet to start does
// not. The library raises MBEDTLS_X509_BADCERT_FUTURE for a certificate of the chain that is not
// yet valid; this callback clears that flag alone, for every certificate, before the library
// decides. Everything else (expiry, a broken signature, an unknown issuer) still fails.
static int accept_not_yet_valid(void *context, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
  (void)context;
  (void)crt;
  (void)depth;
  *flags &= ~(uint32_t)MBEDTLS_X509_BADCERT_FUTURE;
  return 0;
}

int verify_certificate_chain_texts(const char *signer_pem, size_t signer_len, const char *root_pem,
                                   size_t root_len)
{
  mbedtls_x509_crt clicert;
  mbedtls_x509_crt cacert;
  uint32_t flags = 0;
  int result;

  mbedtls_x509_crt_init(&clicert);
  mbedtls_x509_crt_init(&cacert);

  result = mbedtls_x509_crt_parse(&clicert, (const unsigned char *)signer_pem, signer_len);
  if (result == 0)
    result = mbedtls_x509_crt_parse(&cacert, (const unsigned char *)root_pem, root_len);
  if (result == 0)
    result = mbedtls_x509_crt_verify(&clicert, &cacert, NULL, NULL, &flags, accept_not_yet_valid,
                                     NULL);

  mbedtls_x509_crt_free(&cacert);
  mbedtls_x509_crt_free(&clicert);
  return result;
}

int verify_certificate_chain(void)
{
  return verify_certificate_chain_texts(clicert_pem, clicert_pem_len, cacert_pem, cacert_pem_len);
}

int parse_signer_certificate_text(mbedtls_x509_crt *crt, const char *signer_pem, size_t signer_len)
{
  return mbedtls_x509_crt_parse(crt, (const unsigned char *)signer_pem, signer_len);
}

int parse_signer_certificate(mbedtls_x509_crt *crt)
{
  return parse_signer_certificate_text(crt, clicert_pem, clicert_pem_len);
}
