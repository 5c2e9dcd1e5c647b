// The chain check and the signer key on given certificate texts: a table of pairs that must pass
// or fail (the texts are in data/chain, made by data/chain/make-chain-fixtures.sh), and the
// refusal of a signer text that does not parse for the signature check (0xF003).
#include <gtest/gtest.h>

#include "support.h"
#include "tools/pack.h"
#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

namespace {

// A certificate text as the library is given it: the characters and the length passed.
struct Text {
  std::string chars;
  std::size_t length;
};

enum class Damage {
  none,
  garbled,    // one base64 character in the middle of the body replaced by '!'
  truncated,  // only the first half of the text, NUL-terminated
  no_nul,     // the length leaves out the terminating NUL: the library reads the text as DER
};

Text text_of(const char *source, Damage damage)
{
  std::string chars;
  if (std::string(source) == "built-in signer") {
    chars.assign(clicert_pem, clicert_pem_len - 1);
  } else if (std::string(source) == "built-in root") {
    chars.assign(cacert_pem, cacert_pem_len - 1);
  } else {
    vt::Bytes file = vt::read_file(vt::Paths::data_dir() + "/chain/" + source);
    chars.assign(file.begin(), file.end());
  }
  switch (damage) {
  case Damage::none:
    break;
  case Damage::garbled:
    chars[chars.size() / 2] = '!';
    break;
  case Damage::truncated:
    chars.resize(chars.size() / 2);
    break;
  case Damage::no_nul:
    return Text{chars, chars.size()};
  }
  return Text{chars, chars.size() + 1};
}

struct ChainCase {
  const char *name;
  const char *signer;
  Damage signer_damage;
  const char *root;
  Damage root_damage;
  bool passes;
};

void PrintTo(const ChainCase &c, std::ostream *os) { *os << c.name; }

const ChainCase kChains[] = {
    {"built_in_pair", "built-in signer", Damage::none, "built-in root", Damage::none, true},
    {"right_pair", "signer-a.pem", Damage::none, "root-a.pem", Damage::none, true},
    {"signer_not_yet_valid", "signer-a-future.pem", Damage::none, "root-a.pem", Damage::none, true},
    {"signer_of_another_root_of_the_same_name", "signer-b.pem", Damage::none, "root-a.pem",
     Damage::none, false},
    {"root_of_the_same_name_with_another_key", "signer-a.pem", Damage::none, "root-b.pem",
     Damage::none, false},
    {"self_signed_signer", "signer-self.pem", Damage::none, "root-a.pem", Damage::none, false},
    {"signer_signature_altered", "signer-a-altered.pem", Damage::none, "root-a.pem", Damage::none,
     false},
    {"built_in_signer_under_another_root", "built-in signer", Damage::none, "root-a.pem",
     Damage::none, false},
    {"expired_signer", "signer-a-expired.pem", Damage::none, "root-a.pem", Damage::none, false},
    {"expired_root", "signer-c.pem", Damage::none, "root-c-expired.pem", Damage::none, false},
    {"signer_garbled", "signer-a.pem", Damage::garbled, "root-a.pem", Damage::none, false},
    {"signer_truncated", "signer-a.pem", Damage::truncated, "root-a.pem", Damage::none, false},
    {"root_garbled", "signer-a.pem", Damage::none, "root-a.pem", Damage::garbled, false},
    {"root_truncated", "signer-a.pem", Damage::none, "root-a.pem", Damage::truncated, false},
    {"signer_without_its_nul", "signer-a.pem", Damage::no_nul, "root-a.pem", Damage::none, false},
    {"root_without_its_nul", "signer-a.pem", Damage::none, "root-a.pem", Damage::no_nul, false},
    {"built_in_signer_without_its_nul", "built-in signer", Damage::no_nul, "built-in root",
     Damage::none, false},
};

class Chain : public testing::TestWithParam<ChainCase> {};

TEST_P(Chain, VerdictOnGivenTexts)
{
  const ChainCase &c = GetParam();
  const Text signer = text_of(c.signer, c.signer_damage);
  const Text root = text_of(c.root, c.root_damage);
  std::string out;
  int result = vt::capture_stdout(
      [&] {
        return verify_certificate_chain_texts(signer.chars.c_str(), signer.length, root.chars.c_str(),
                                              root.length);
      },
      &out);
  if (c.passes)
    EXPECT_EQ(result, 0);
  else
    EXPECT_NE(result, 0);
  EXPECT_EQ(out, "") << "the chain check prints nothing";
}

INSTANTIATE_TEST_SUITE_P(Pairs, Chain, testing::ValuesIn(kChains),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The built-in check is the check of the built-in texts.
TEST(ChainBuiltIn, IsTheCheckOfTheBuiltInTexts)
{
  EXPECT_EQ(verify_certificate_chain(),
            verify_certificate_chain_texts(clicert_pem, clicert_pem_len, cacert_pem, cacert_pem_len));
}

// The chain of the built-in texts passes, but the text given for the signer key does not parse
// (or holds no EC key): 0xF003 with its one message, before the package is opened.
struct SignerCase {
  const char *name;
  const char *signer;
  Damage damage;
};

void PrintTo(const SignerCase &c, std::ostream *os) { *os << c.name; }

const SignerCase kSigners[] = {
    {"garbled", "signer-a.pem", Damage::garbled},
    {"truncated", "signer-a.pem", Damage::truncated},
    {"without_its_nul", "signer-a.pem", Damage::no_nul},
    {"built_in_without_its_nul", "built-in signer", Damage::no_nul},
    {"rsa_key", "signer-rsa.pem", Damage::none},
};

class SignerParse : public testing::TestWithParam<SignerCase> {};

TEST_P(SignerParse, RefusedBeforeThePackageIsOpened)
{
  ASSERT_EQ(verify_certificate_chain(), 0) << "the built-in chain must pass for this case";
  const SignerCase &c = GetParam();
  const Text signer = text_of(c.signer, c.damage);
  vt::TempDir dir;
  // A missing file would print its open error if it were opened, a perfect package would pass.
  vt::write_file(dir / "FW.bin", vt::shipped_package());
  for (const std::string name : {"FW.bin", "missing.bin"}) {
    SCOPED_TRACE(name);
    const std::string prefix = dir.path().string() + "/";
    std::string out;
    std::uint16_t status = vt::capture_stdout(
        [&] {
          return verify_fw_package_with_signer(prefix.c_str(), name.c_str(), signer.chars.c_str(),
                                               signer.length);
        },
        &out);
    EXPECT_EQ(status, VERIFY_SIGNER_PARSE);
    EXPECT_EQ(out, " -> mbedtls_x509_crt_parse failed.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, SignerParse, testing::ValuesIn(kSigners),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The key does come from the given text: the built-in text accepts the shipped package, another
// signer's text (which parses) refuses its signature.
TEST(SignerKey, ComesFromTheGivenText)
{
  vt::TempDir dir;
  vt::write_file(dir / "FW.bin", vt::shipped_package());
  const std::string path = (dir / "FW.bin").string();
  const Text other = text_of("signer-a.pem", Damage::none);
  struct Given {
    const char *name;
    const char *chars;
    std::size_t length;
    std::uint16_t status;
  };
  const Given givens[] = {
      {"built-in signer", clicert_pem, clicert_pem_len, VERIFY_OK},
      {"another signer", other.chars.c_str(), other.length, VERIFY_BAD_SIGNATURE},
  };
  for (const Given &g : givens) {
    SCOPED_TRACE(g.name);
    std::string out;
    std::uint16_t status = vt::capture_stdout(
        [&] { return verify_fw_package_with_signer("", path.c_str(), g.chars, g.length); }, &out);
    EXPECT_EQ(status, g.status);
    EXPECT_EQ(out, "");
  }
}

// A signer key whose certificate marks it for key agreement only (algorithm id-ecDH) checks no
// signature, even one that the same key made: the certificate of the same key as an ECDSA key
// accepts the package, the key-agreement one refuses it as a signer text without a signing key.
TEST(SignerKey, AKeyForKeyAgreementOnlyChecksNoSignature)
{
  const std::string data = vt::Paths::data_dir();
  const vt::Bytes image = pack::make_firmware_image("QM04", 0, 64);
  vt::TempDir dir;
  vt::write_file(dir / "FW.bin", vt::package_of(image, vt::sign_with(data + "/other-signer-key.pem", image)));
  const std::string path = (dir / "FW.bin").string();
  struct Given {
    const char *file;
    std::uint16_t status;
    const char *out;
  };
  const Given givens[] = {
      {"other-signer.pem", VERIFY_OK, ""},
      {"other-signer-key-agreement.pem", VERIFY_SIGNER_PARSE, " -> mbedtls_x509_crt_parse failed.\n"},
  };
  for (const Given &g : givens) {
    SCOPED_TRACE(g.file);
    const vt::Bytes file = vt::read_file(data + "/" + g.file);
    const std::string text(file.begin(), file.end());
    std::string out;
    std::uint16_t status = vt::capture_stdout(
        [&] { return verify_fw_package_with_signer("", path.c_str(), text.c_str(), text.size() + 1); }, &out);
    EXPECT_EQ(status, g.status);
    EXPECT_EQ(out, g.out);
  }
}

}  // namespace
