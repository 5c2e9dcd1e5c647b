// The built-in texts: the trust folder's certificates with CR LF line ends and the NUL counted
// in their lengths, and a chain that the library accepts.
#include <fstream>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

namespace {

struct Anchor {
  const char *file;
  const char *text;
  std::size_t length;
};

std::string crlf(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (c == '\r')
      continue;
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

TEST(TrustAnchors, BuiltInTextsAreTheTrustFolderWithCrLf)
{
  const Anchor anchors[] = {{"root.pem", cacert_pem, cacert_pem_len},
                            {"signer.pem", clicert_pem, clicert_pem_len}};
  for (const Anchor &a : anchors) {
    SCOPED_TRACE(a.file);
    std::string text(a.text);
    EXPECT_EQ(a.length, text.size() + 1) << "the stored length counts the terminating NUL";
    EXPECT_EQ(a.text[a.length - 1], '\0');
    vt::Bytes file = vt::read_file(vt::Paths::trust_dir() + "/" + a.file);
    EXPECT_EQ(text, crlf(std::string(file.begin(), file.end())));
    EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\r\n"));
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
      }
    }
  }
}

TEST(TrustAnchors, ChainVerifiesAndSignerParses)
{
  EXPECT_EQ(verify_certificate_chain(), 0);
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  EXPECT_EQ(parse_signer_certificate(&crt), 0);
  EXPECT_TRUE(mbedtls_pk_can_do(&crt.pk, MBEDTLS_PK_ECDSA));
  mbedtls_x509_crt_free(&crt);
}

// What the built-in lengths are for: without the NUL counted, the library does not take the text
// as PEM, and the chain could not verify.
TEST(TrustAnchors, PemNeedsTheNulInTheLength)
{
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  EXPECT_NE(mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(clicert_pem),
                                   clicert_pem_len - 1),
            0);
  mbedtls_x509_crt_free(&crt);
}

}  // namespace
