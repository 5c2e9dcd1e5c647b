// Which encodings of the shipped signature's r and s the verifier accepts: long-form lengths of
// 1 to 4 bytes and INTEGERs without minimal form pass; anything that is not exactly one SEQUENCE
// of two INTEGERs ending at S, or not a valid (r, s) for the built-in signer key, fails.
#include <functional>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/trust_anchors.h"
#include "verifier/verifier.h"

namespace {

using vt::Bytes;
using vt::concat;
using vt::der;

// Each table row re-encodes r and s of the shipped signature, the test packs the result with the
// unchanged shipped image, and the reader's status is compared with the row's verdict. Image and
// key stay the same throughout the table, so a refusal there comes from the encoding or the
// numbers. Two helpers take leading zeros off a value or put them on, and seq2 builds the usual
// SEQUENCE that several rows then damage. The last test turns this round: the encoding is good and
// the key is another one, tried through the reader and through the built program.
constexpr std::uint8_t SEQ = 0x30, INT = 0x02;

// The P-256 group order n.
const Bytes kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                      0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// The loop stops at one byte, so the value zero stays a single 00 and does not become empty. On
// the shipped s it takes off the sign byte and leaves 32 bytes with the top bit set, which strict
// DER would read as a negative number.
Bytes strip_zeros(Bytes v)
{
  while (v.size() > 1 && v[0] == 0)
    v.erase(v.begin());
  return v;
}

Bytes zero_prefixed(const Bytes &v, std::size_t zeros)
{
  Bytes out(zeros, 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

struct DerCase {
  const char *name;
  // Returns the whole signature field of the package, so a row can also spoil the outer tag, the
  // length or the bytes after the SEQUENCE.
  std::function<Bytes(const Bytes &r, const Bytes &s)> encode;  // r, s as in the shipped signature
  bool passes;
};

void PrintTo(const DerCase &c, std::ostream *os) { *os << c.name; }

// The three counts reach one header each, so a row can lengthen a single length field and leave
// the other two in their default form.
Bytes seq2(const Bytes &r, const Bytes &s, int seq_long = 0, int r_long = 0, int s_long = 0)
{
  return der(SEQ, concat({der(INT, r, r_long), der(INT, s, s_long)}), seq_long);
}

const DerCase kCases[] = {
    {"as_shipped", [](const Bytes &r, const Bytes &s) { return seq2(r, s); }, true},
    {"sequence_long_form_1", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 1); }, true},
    {"sequence_long_form_2", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 2); }, true},
    {"sequence_long_form_3", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 3); }, true},
    {"sequence_long_form_4", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 4); }, true},
    {"r_long_form_1", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 0, 1); }, true},
    {"s_long_form_2", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 0, 0, 2); }, true},
    {"all_long_form_4", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 4, 4, 4); }, true},
    {"s_without_its_leading_zero",
     [](const Bytes &r, const Bytes &s) { return seq2(r, strip_zeros(s)); }, true},
    {"r_with_a_surplus_leading_zero",
     [](const Bytes &r, const Bytes &s) { return seq2(zero_prefixed(r, 1), s); }, true},
    {"r_with_three_surplus_zeros_s_without",
     [](const Bytes &r, const Bytes &s) { return seq2(zero_prefixed(r, 3), strip_zeros(s)); }, true},
    // Failures.
    {"sequence_long_form_5", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 5); }, false},
    {"integer_long_form_5", [](const Bytes &r, const Bytes &s) { return seq2(r, s, 0, 5); }, false},
    {"indefinite_length",
     [](const Bytes &r, const Bytes &s) {
       // A length byte of 0x80 announces the indefinite form of BER, which ends at two zero bytes.
       // DER does not have this form.
       return concat({Bytes{SEQ, 0x80}, der(INT, r), der(INT, s), Bytes{0, 0}});
     },
     false},
    {"trailing_byte_inside_sequence",
     [](const Bytes &r, const Bytes &s) { return der(SEQ, concat({der(INT, r), der(INT, s), Bytes{0}})); },
     false},
    {"third_integer",
     [](const Bytes &r, const Bytes &s) {
       // The outer length counts the third INTEGER too, so the lengths agree and the surplus
       // element is the one thing wrong.
       return der(SEQ, concat({der(INT, r), der(INT, s), der(INT, Bytes{1})}));
     },
     false},
    {"byte_after_sequence_counted_in_S",
     [](const Bytes &r, const Bytes &s) { return concat({seq2(r, s), Bytes{0}}); }, false},
    {"sequence_shorter_than_its_contents",
     [](const Bytes &r, const Bytes &s) {
       Bytes b = seq2(r, s);
       // The content is 2 + 32 + 2 + 33 = 69 bytes, so the length byte goes from 69 to 68 and the
       // last byte of s falls outside the SEQUENCE.
       b[1] -= 1;
       return b;
     },
     false},
    {"set_tag_instead_of_sequence",
     [](const Bytes &r, const Bytes &s) {
       Bytes b = seq2(r, s);
       b[0] = 0x31;
       return b;
     },
     false},
    {"bit_string_tag_for_r",
     [](const Bytes &r, const Bytes &s) { return der(SEQ, concat({der(0x03, r), der(INT, s)})); },
     false},
    {"only_r", [](const Bytes &r, const Bytes &) { return der(SEQ, der(INT, r)); }, false},
    {"r_and_s_swapped", [](const Bytes &r, const Bytes &s) { return seq2(s, r); }, false},
    {"r_zero", [](const Bytes &, const Bytes &s) { return seq2(Bytes{0}, s); }, false},
    {"s_plus_order",  // s + n is the same value modulo n but outside 1..n-1
     [](const Bytes &r, const Bytes &s) {
       Bytes sum(33, 0);
       // Stripping first brings s to 32 bytes at most, so the unsigned subtraction cannot wrap and
       // the result has exactly 33 bytes.
       Bytes a = zero_prefixed(strip_zeros(s), 33 - strip_zeros(s).size());
       Bytes b = zero_prefixed(kOrder, 1);
       unsigned carry = 0;
       // Adds from the last, least significant byte to the first. For example 0x51 + 0xFF gives
       // 0x150: 0x50 is stored and 1 carried. Two numbers below 2^256 add up to less than 2^257,
       // so 33 bytes hold the sum.
       for (int i = 32; i >= 0; --i) {
         unsigned v = a[static_cast<std::size_t>(i)] + b[static_cast<std::size_t>(i)] + carry;
         sum[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
         carry = v >> 8;
       }
       // The sum already starts with 00 or 01 and is positive. The added zero is of the kind that
       // the surplus-zero rows show to pass, so it does not cause the refusal.
       return seq2(r, zero_prefixed(sum, 1));
     },
     false},
};

class DerForm : public testing::TestWithParam<DerCase> {};

TEST_P(DerForm, VerdictOfTheReader)
{
  const DerCase &c = GetParam();
  vt::RS rs = vt::split_signature(vt::shipped_signature());
  // The rows rely on this shape: if s had no leading zero, the row that strips it would encode the
  // same bytes as as_shipped and test nothing.
  ASSERT_EQ(rs.r.size(), 32u) << "the shipped signature has r of 32 content bytes";
  ASSERT_EQ(rs.s.size(), 33u) << "the shipped signature has s of 33 content bytes";
  ASSERT_EQ(rs.s[0], 0u);

  Bytes sig = c.encode(rs.r, rs.s);
  // A signature over 141 bytes would be refused for its size, whatever its encoding. The longest
  // row, all_long_form_4, has 71 + 3 * 4 = 83.
  ASSERT_LE(sig.size(), 141u);
  vt::ReaderRun run = vt::run_reader(vt::package_of(vt::shipped_image(), sig));
  EXPECT_EQ(run.status, c.passes ? VERIFY_OK : VERIFY_BAD_SIGNATURE) << vt::Paths::package();
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Signatures, DerForm, testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// Only the built-in signer key counts: a good signature by a second key that the same root
// certified is refused like any other.
TEST(OtherKey, SignatureByAnotherCertifiedKeyFails)
{
  const std::string other_cert = vt::Paths::data_dir() + "/other-signer.pem";
  const std::string other_key = vt::Paths::data_dir() + "/other-signer-key.pem";

  // The fixture is what it claims: certified by the built-in root.
  mbedtls_x509_crt root, other;
  mbedtls_x509_crt_init(&root);
  mbedtls_x509_crt_init(&other);
  // The length counts the terminating NUL, which mbedtls needs to take the text as PEM.
  ASSERT_EQ(mbedtls_x509_crt_parse(&root, reinterpret_cast<const unsigned char *>(cacert_pem),
                                   cacert_pem_len),
            0);
  ASSERT_EQ(mbedtls_x509_crt_parse_file(&other, other_cert.c_str()), 0);
  uint32_t flags = 0;
  int chained = mbedtls_x509_crt_verify(&other, &root, nullptr, nullptr, &flags, nullptr, nullptr);
  // Both certificates are released before the result is looked at, because GTEST_SKIP leaves the
  // function.
  mbedtls_x509_crt_free(&other);
  mbedtls_x509_crt_free(&root);
  if (chained != 0)
    GTEST_SKIP() << "the trust folder's root did not certify " << other_cert
                 << " (a trust folder other than keys/dev)";

  Bytes image = vt::shipped_image();
  // The signature is a good one over this very image, so the key alone can be the reason for the
  // refusal.
  Bytes sig = vt::sign_with(other_key, image);
  vt::ReaderRun run = vt::run_reader(vt::package_of(image, sig));
  EXPECT_EQ(run.status, VERIFY_BAD_SIGNATURE);

  vt::TempDir dir;
  vt::write_file(dir / "other.bin", vt::package_of(image, sig));
  vt::RunResult r = vt::run({vt::Paths::pkgauth(), (dir / "other.bin").string()});
  // A parent process sees just the low byte of the 16-bit status.
  EXPECT_EQ(r.exit_status, VERIFY_BAD_SIGNATURE & 0xFF);
  EXPECT_EQ(r.out, "");
}

}  // namespace
