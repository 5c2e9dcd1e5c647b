// The verifier and our trust anchors against a second implementation: OpenSSL signs packages that
// the verifier must accept, verifies the signature our tool made, verifies our chain, and shows
// each property the trust anchors must have.
#include <regex>

#include <gtest/gtest.h>

#include "support.h"
#include "tools/pack.h"
#include "verifier/package_format.h"
#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

namespace {

using vt::Bytes;

// Sets the openssl program against the verifier on files in a temporary folder that belongs to the
// fixture, so each test has a folder of its own. SetUp writes the two built-in certificates there
// as root.pem and signer.pem, or skips the test before its body runs when openssl is absent. One
// test passes signatures from openssl to the pkgauth program, two pass our signature and our chain
// to openssl, and the last matches openssl's text form of both certificates against tables of
// regular expressions.
class OpenSsl : public testing::Test {
protected:
  void SetUp() override
  {
    if (vt::Paths::openssl().empty())
      GTEST_SKIP() << "openssl not found at configure time";
    // The length counts the terminating NUL, and the - 1 keeps it out of the file.
    vt::write_file(dir_ / "root.pem", Bytes(cacert_pem, cacert_pem + cacert_pem_len - 1));
    vt::write_file(dir_ / "signer.pem", Bytes(clicert_pem, clicert_pem + clicert_pem_len - 1));
  }

  // Takes the arguments by value because the program's path is put in front of them. A failed run
  // is not reported here, so callers must look at exit_status themselves.
  vt::RunResult openssl(std::vector<std::string> args)
  {
    args.insert(args.begin(), vt::Paths::openssl());
    return vt::run(args);
  }

  vt::TempDir dir_;
};

TEST_F(OpenSsl, PackagesSignedByOpenSslAreAccepted)
{
  // With another key the packages below would be refused as badly signed, which would say nothing
  // about the two implementations.
  if (!vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  struct Image {
    const char *name;
    Bytes bytes;
  };
  // One byte is the shortest image the format allows, as a length of 0 counts as malformed. 4097
  // is 4096 + 1, so reading in blocks of a power of two above 1 leaves a single byte over.
  const Image images[] = {
      {"shipped", vt::shipped_image()},
      {"one_byte", Bytes{0x5A}},
      {"4097_bytes", pack::make_firmware_image("QM05", 1, 4097)},
  };
  for (const Image &im : images) {
    SCOPED_TRACE(im.name);
    vt::write_file(dir_ / "image.bin", im.bytes);
    // dgst -sign hashes the file and writes the signature as DER, the form that the package holds,
    // so the bytes go in as they are.
    vt::RunResult s = openssl({"dgst", "-sha256", "-sign", vt::Paths::signer_key(), "-out",
                               (dir_ / "sig.der").string(), (dir_ / "image.bin").string()});
    ASSERT_EQ(s.exit_status, 0) << s.err;
    Bytes sig = vt::read_file(dir_ / "sig.der");
    vt::write_file(dir_ / "package.bin", vt::package_of(im.bytes, sig));

    vt::RunResult r = vt::run({vt::Paths::pkgauth(), (dir_ / "package.bin").string()});
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, "");

    // The same signature over a changed image is refused.
    Bytes changed = im.bytes;
    // Flips the top bit of the last byte, 0x5A to 0xDA in the one-byte image. The size stays the
    // same, so the refusal shows that the hash reaches the very end of the image.
    changed.back() ^= 0x80;
    vt::write_file(dir_ / "changed.bin", vt::package_of(changed, sig));
    r = vt::run({vt::Paths::pkgauth(), (dir_ / "changed.bin").string()});
    EXPECT_EQ(r.exit_status, VERIFY_BAD_SIGNATURE & 0xFF);
  }
}

TEST_F(OpenSsl, VerifiesTheShippedSignature)
{
  vt::write_file(dir_ / "image.bin", vt::shipped_image());
  vt::write_file(dir_ / "sig.der", vt::shipped_signature());
  // dgst -verify wants a bare public key, so it is first taken out of the signer certificate. That
  // ties the check to the built-in signer and not to the key file used for signing.
  vt::RunResult pub = openssl({"x509", "-in", (dir_ / "signer.pem").string(), "-pubkey", "-noout",
                               "-out", (dir_ / "pub.pem").string()});
  ASSERT_EQ(pub.exit_status, 0) << pub.err;
  vt::RunResult r = openssl({"dgst", "-sha256", "-verify", (dir_ / "pub.pem").string(), "-signature",
                             (dir_ / "sig.der").string(), (dir_ / "image.bin").string()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Verified OK\n");
}

TEST_F(OpenSsl, VerifiesTheBuiltInChain)
{
  vt::RunResult r = openssl({"verify", "-x509_strict", "-CAfile", (dir_ / "root.pem").string(),
                             (dir_ / "signer.pem").string()});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, (dir_ / "signer.pem").string() + ": OK\n");

  // And refuses the chain the other way round, so the check above can fail.
  r = openssl({"verify", "-CAfile", (dir_ / "signer.pem").string(), (dir_ / "root.pem").string()});
  EXPECT_NE(r.exit_status, 0);
}

// Returns the first capture group, so a pattern must have one. Two absent fields both give
// "<missing>" and would compare equal; the property tables are what catches that.
std::string field(const std::string &text, const std::string &pattern)
{
  std::smatch m;
  std::regex re(pattern);
  return std::regex_search(text, m, re) ? m[1].str() : std::string("<missing>");
}

struct Property {
  const char *what;
  const char *pattern;  // must match the text of `openssl x509 -text`
};

// Patterns that end in \n right after the value also refuse additions: "CA:TRUE, pathlen:0" or
// "Certificate Sign, CRL Sign" would not match. [\s\S]* is used to run across lines, where a dot
// would stop. The negative lookahead for the extended key usage fails if those words stand
// anywhere in the text.
const Property kRootProperties[] = {
    {"version 3", R"(Version: 3 \(0x2\))"},
    {"signed with ecdsa-with-SHA256", R"(Data:[\s\S]*Signature Algorithm: ecdsa-with-SHA256)"},
    {"EC key", R"(Public Key Algorithm: id-ecPublicKey)"},
    {"on P-256", R"(ASN1 OID: prime256v1\s+NIST CURVE: P-256)"},
    {"subject: country, organisation, root CA name", R"(Subject: C = \w\w, O = [^,\n]+, CN = [^\n]*P-256 Root CA\n)"},
    {"basic constraints critical, CA, no path length", R"(Basic Constraints: critical\n\s+CA:TRUE\n)"},
    {"key usage critical, keyCertSign only", R"(Key Usage: critical\n\s+Certificate Sign\n)"},
    {"no extended key usage", R"(^(?![\s\S]*Extended Key Usage))"},
    {"subject key identifier", R"(Subject Key Identifier: *\n\s+[0-9A-F:]+)"},
    {"authority key identifier", R"(Authority Key Identifier: *\n\s+(keyid:)?[0-9A-F:]+)"},
    {"valid from 2018-02-12 06:31:37", R"(Not Before: Feb 12 06:31:37 2018 GMT)"},
    {"valid to 2072-11-15 06:31:37", R"(Not After : Nov 15 06:31:37 2072 GMT)"},
};

// The subject pattern allows neither a comma nor an equals sign in the name, so a second attribute
// on the line makes it fail. The end of validity is the last second that the clock tests let pass.
const Property kSignerProperties[] = {
    {"version 3", R"(Version: 3 \(0x2\))"},
    {"signed with ecdsa-with-SHA256", R"(Data:[\s\S]*Signature Algorithm: ecdsa-with-SHA256)"},
    {"EC key", R"(Public Key Algorithm: id-ecPublicKey)"},
    {"on P-256", R"(ASN1 OID: prime256v1\s+NIST CURVE: P-256)"},
    {"subject: a common name only", R"(Subject: CN = [^,=\n]+\n)"},
    {"basic constraints critical, not a CA", R"(Basic Constraints: critical\n\s+CA:FALSE\n)"},
    {"key usage critical, digitalSignature and nonRepudiation",
     R"(Key Usage: critical\n\s+Digital Signature, Non Repudiation\n)"},
    {"extended key usage codeSigning", R"(Extended Key Usage: *\n\s+Code Signing\n)"},
    {"subject key identifier", R"(Subject Key Identifier: *\n\s+[0-9A-F:]+)"},
    {"authority key identifier", R"(Authority Key Identifier: *\n\s+(keyid:)?[0-9A-F:]+)"},
    {"valid from 2018-02-12 06:32:37", R"(Not Before: Feb 12 06:32:37 2018 GMT)"},
    {"valid to 2031-10-22 06:32:37", R"(Not After : Oct 22 06:32:37 2031 GMT)"},
};

TEST_F(OpenSsl, TrustAnchorsHaveTheirProperties)
{
  vt::RunResult root = openssl({"x509", "-in", (dir_ / "root.pem").string(), "-noout", "-text"});
  vt::RunResult signer = openssl({"x509", "-in", (dir_ / "signer.pem").string(), "-noout", "-text"});
  ASSERT_EQ(root.exit_status, 0) << root.err;
  ASSERT_EQ(signer.exit_status, 0) << signer.err;

  // EXPECT and not ASSERT, so one run names all the properties that fail.
  for (const Property &p : kRootProperties)
    EXPECT_TRUE(std::regex_search(root.out, std::regex(p.pattern))) << "root: " << p.what << "\n" << root.out;
  for (const Property &p : kSignerProperties)
    EXPECT_TRUE(std::regex_search(signer.out, std::regex(p.pattern))) << "signer: " << p.what << "\n" << signer.out;

  // These patterns follow the tables but capture the value. The "keyid:" prefix sits in a group
  // that does not capture, so group 1 is the bare hex string and can be compared with the subject
  // key identifier.
  const std::string ski = R"(Subject Key Identifier: *\n\s+([0-9A-F:]+))";
  const std::string aki = R"(Authority Key Identifier: *\n\s+(?:keyid:)?([0-9A-F:]+))";
  const std::string subject = R"(Subject: ([^\n]+))";
  const std::string issuer = R"(Issuer: ([^\n]+))";
  EXPECT_EQ(field(root.out, issuer), field(root.out, subject)) << "the root is self-signed";
  EXPECT_EQ(field(root.out, aki), field(root.out, ski)) << "the root's AKI is its own SKI";
  EXPECT_EQ(field(signer.out, issuer), field(root.out, subject)) << "the root issued the signer";
  EXPECT_EQ(field(signer.out, aki), field(root.out, ski)) << "the signer's AKI is the root's SKI";
  EXPECT_NE(field(signer.out, ski), field(root.out, ski));
  // Needed because the line above would also hold if the signer had no identifier at all.
  EXPECT_NE(field(signer.out, ski), "<missing>");
}

}  // namespace
