// The package tool: deterministic ECDSA against the published RFC 6979 vectors, the shipped
// package's form and reproducibility, and fwpack's verdicts on good and malformed files.
#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <gtest/gtest.h>

#include "support.h"
#include "tools/pack.h"
#include "verifier/package_format.h"
#include "verifier/verifier.h"

namespace {

using vt::Bytes;

// Tests package making at three levels: the signing function against known numbers, the bytes of
// the shipped package, and the fwpack program run as a child process. The signing test turns hex
// text into a key, signs through pack::sign_digest and compares r and s as numbers, not as
// encodings. The inspect table makes its files when a row runs, so rows that need the signer key
// can be skipped first if the key file does not fit the built-in certificate. In these tables
// fwpack's exit status is 0 for a package that verifies, 1 for a signature that does not, 2 for a
// malformed, unexpected or missing file and 64 for wrong usage.
Bytes unhex(const std::string &h)
{
  Bytes out;
  // Takes two digits at a time, so "019F" gives 01 9F. An odd digit at the end is dropped.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// DER puts a 00 before a number whose top bit is set: the first vector's r starts with EF and has
// 33 bytes in the signature but 32 in the table. Stripping both sides makes them comparable, and
// the last byte is kept so that zero does not become empty.
Bytes unsigned_value(Bytes v)
{
  while (v.size() > 1 && v[0] == 0)
    v.erase(v.begin());
  return v;
}

// RFC 6979, A.2.5: ECDSA on P-256 with SHA-256, private key x.
struct Rfc6979Case {
  const char *message;
  const char *r;
  const char *s;
};

const char kRfcKey[] = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const Rfc6979Case kRfcCases[] = {
    {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
};

TEST(Signing, MatchesRfc6979Vectors)
{
  mbedtls_ecdsa_context key;
  mbedtls_ecdsa_init(&key);
  Bytes d = unhex(kRfcKey);
  // Loads the curve and the private number without a public key, which is enough for signing.
  ASSERT_EQ(mbedtls_ecp_read_key(MBEDTLS_ECP_DP_SECP256R1, &key, d.data(), d.size()), 0);
  for (const Rfc6979Case &c : kRfcCases) {
    SCOPED_TRACE(c.message);
    std::string error;
    // The nonce is derived from the key and the digest. With a random one, r and s would differ on
    // each run and could not be compared with fixed values.
    std::optional<Bytes> sig = pack::sign_digest(&key, pack::sha256(vt::bytes_of(c.message)), &error);
    ASSERT_TRUE(sig) << error;
    vt::RS rs = vt::split_signature(*sig);
    EXPECT_EQ(unsigned_value(rs.r), unsigned_value(unhex(c.r)));
    EXPECT_EQ(unsigned_value(rs.s), unsigned_value(unhex(c.s)));
  }
  mbedtls_ecdsa_free(&key);
}

TEST(ShippedPackage, HasTheFixedForm)
{
  const Bytes &p = vt::shipped_package();
  // 4 bytes of image length + 2097152 of image + 2 of signature length + 71 of signature =
  // 2097229.
  ASSERT_EQ(p.size(), 2097229u);
  EXPECT_EQ(pkg_get_be32(p.data()), 0x00200000u);
  EXPECT_EQ(pkg_get_be16(p.data() + 4 + 0x200000), 71u);
  std::optional<pack::DerShape> shape = pack::der_shape(vt::shipped_signature());
  // Lengths of 32 and 33 account for the 71 bytes: 2 for the SEQUENCE header, 2 + 32 for r and 2 +
  // 33 for s.
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->r_len, 32u);
  EXPECT_EQ(shape->s_len, 33u);
  Bytes image = vt::shipped_image();
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "KX28T-FW");
  EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 12), "QM04");
}

TEST(ShippedPackage, IsReproducible)
{
  if (!vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  vt::TempDir dir;
  // Comparing two separate runs with the build's package also shows that they equal each other,
  // which needs both a fixed image and a signature without randomness.
  for (int i = 0; i < 2; ++i) {
    const std::string out = (dir / ("again" + std::to_string(i) + ".bin")).string();
    vt::RunResult r = vt::run({vt::Paths::fwpack(), "firmware", "--key", vt::Paths::signer_key(),
                               "--revision", "QM04", "-o", out});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(vt::read_file(out) == vt::shipped_package()) << "run " << i << " differs from the build's package";
  }
  // The same image signed by `fwpack sign` gives the same package too.
  vt::write_file(dir / "image.bin", vt::shipped_image());
  vt::RunResult r = vt::run({vt::Paths::fwpack(), "sign", "--key", vt::Paths::signer_key(), "--image",
                             (dir / "image.bin").string(), "-o", (dir / "signed.bin").string(),
                             "--sig-size", "71"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(vt::read_file(dir / "signed.bin") == vt::shipped_package());
}

struct InspectCase {
  const char *name;
  // Left empty for a file that must not exist.
  std::function<Bytes()> make;
  std::vector<std::string> extra;  // further arguments
  int exit_status;
  const char *expect;  // a text the output (stdout and stderr) must contain
  // Rows without it carry filler in place of a signature or break off early, so they give the same
  // verdict with any key.
  bool signs = false;  // made with the signer key
};

void PrintTo(const InspectCase &c, std::ostream *os) { *os << c.name; }

// The image is 100 times 0x42, the letter B, which is why the row image_of_no_firmware expects
// twelve Bs in the message.
Bytes small_package() { return vt::package_of(Bytes(100, 0x42), vt::sign_with(vt::Paths::signer_key(), Bytes(100, 0x42))); }

Bytes firmware_package(const char *revision)
{
  Bytes image = pack::make_firmware_image(revision, 0, 100);
  return vt::package_of(image, vt::sign_with(vt::Paths::signer_key(), image));
}

// The rows also fix which finding wins. The same 71 filler bytes give 1 when the expected size
// fits and 2 when it does not, so a failed expectation comes before a bad signature. Bytes after
// the signature are reported but leave the status at 0.
const InspectCase kInspect[] = {
    {"valid", small_package, {}, 0, "signature     verifies (built-in signer", true},
    {"valid_with_trailing_bytes",
     [] {
       Bytes p = small_package();
       p.push_back(1);
       return p;
     },
     {},
     0,
     "trailing      1 bytes",
     true},
    {"other_signer_certificate",
     small_package,
     {"--cert", KX28T_TEST_DATA_DIR "/other-signer.pem"},
     1,
     "DOES NOT VERIFY",
     true},
    {"changed_image",
     [] {
       Bytes p = small_package();
       // Offset 10 is byte 6 of the image, after the 4 length bytes. It turns from 0x42 to 0x43
       // while the lengths and the signature stay whole, so the file still parses and the
       // signature check alone fails.
       p[10] ^= 1;
       return p;
     },
     {},
     1,
     "DOES NOT VERIFY",
     true},
    {"wrong_expected_size", small_package, {"--expect-size", "2097229"}, 2, "expected 2097229", true},
    {"expected_image_size",
     small_package,
     {"--expect-image-size", "100"},
     0,
     "signature     verifies (built-in signer",
     true},
    {"wrong_expected_image_size",
     small_package,
     {"--expect-image-size", "0x200000"},
     2,
     "size_info 100, expected 2097152",
     true},
    // A signature of 71 bytes that is no signature: the size check passes, the signature fails.
    {"expected_sig_size",
     [] { return vt::package_of(Bytes(100, 0x42), Bytes(71, 0x30)); },
     {"--expect-sig-size", "71"},
     1,
     "DOES NOT VERIFY"},
    {"wrong_expected_sig_size",
     [] { return vt::package_of(Bytes(100, 0x42), Bytes(71, 0x30)); },
     {"--expect-sig-size", "70"},
     2,
     "sig_size_info 71, expected 70"},
    // The build's check that the package carries the revision the updater installs.
    {"expected_revision",
     [] { return firmware_package("QM04"); },
     {"--expect-revision", "QM04"},
     0,
     "signature     verifies (built-in signer",
     true},
    {"other_revision",
     [] { return firmware_package("QM05"); },
     {"--expect-revision", "QM04"},
     2,
     "the image starts with \"KX28T-FWQM05\", expected \"KX28T-FWQM04\"",
     true},
    {"image_of_no_firmware",
     small_package,
     {"--expect-revision", "QM04"},
     2,
     "the image starts with \"BBBBBBBBBBBB\", expected \"KX28T-FWQM04\"",
     true},
    {"image_shorter_than_the_header",
     [] {
       // The image has 2 bytes where name and revision take 8 + 4 = 12, so the message must quote
       // just the bytes that exist.
       return vt::package_of(Bytes{'K', 'X'}, Bytes(71, 0x30));
     },
     {"--expect-revision", "QM04"},
     2,
     "the image starts with \"KX\", expected \"KX28T-FWQM04\""},
    {"revision_not_4_characters", small_package, {"--expect-revision", "QM4"}, 64, "takes 4 characters", true},
    {"empty", [] { return Bytes{}; }, {}, 2, "malformed package: shorter than the 4-byte"},
    {"size_zero", [] { return Bytes{0, 0, 0, 0, 0, 1, 0x30}; }, {}, 2, "malformed package: image length is 0"},
    {"short_image", [] { return Bytes{0, 0, 0, 9, 1, 2}; }, {}, 2, "malformed package: the file ends inside the image"},
    {"no_sig_size",
     [] {
       // The length 1 and the single image byte 7 are complete, and the file ends where the 2-byte
       // signature length should start.
       return Bytes{0, 0, 0, 1, 7};
     },
     {},
     2,
     "before the signature length"},
    {"sig_size_142", [] { return Bytes{0, 0, 0, 1, 7, 0, 142}; }, {}, 2, "signature length 142 is outside 1..141"},
    {"short_signature", [] { return Bytes{0, 0, 0, 1, 7, 0, 71, 0x30}; }, {}, 2, "ends inside the signature"},
    {"missing_file", nullptr, {}, 2, "cannot open"},
};

class Inspect : public testing::TestWithParam<InspectCase> {};

TEST_P(Inspect, VerdictAndMessage)
{
  const InspectCase &c = GetParam();
  // Comes before make is called, since make would sign with the wrong key.
  if (c.signs && !vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  vt::TempDir dir;
  const std::string path = (dir / "p.bin").string();
  // For missing_file nothing is written, so fwpack is given a path in a fresh folder where no such
  // file exists.
  if (c.make)
    vt::write_file(path, c.make());
  std::vector<std::string> argv = {vt::Paths::fwpack(), "inspect", path};
  argv.insert(argv.end(), c.extra.begin(), c.extra.end());
  vt::RunResult r = vt::run(argv);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
  // A row does not say which stream carries its text, so both are searched as one.
  EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Files, Inspect, testing::ValuesIn(kInspect),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Covers a missing or unknown command, missing options, an option without its value, and values
// out of range: a revision of 3 characters, and 142, one more than the longest signature. Each
// must give 64 and say something on stderr.
TEST(Fwpack, UsageErrors)
{
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"sign", "--key", KX28T_TEST_SIGNER_KEY},
      {"inspect"},
      {"sign", "--key"},
      {"image", "--revision", "QM4", "-o", "/dev/null"},
      {"sign", "--key", KX28T_TEST_SIGNER_KEY, "--image", "x", "-o", "y", "--sig-size", "142"},
  };
  for (const auto &args : cases) {
    std::vector<std::string> argv = {vt::Paths::fwpack()};
    argv.insert(argv.end(), args.begin(), args.end());
    vt::RunResult r = vt::run(argv);
    EXPECT_EQ(r.exit_status, 64) << testing::PrintToString(args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
