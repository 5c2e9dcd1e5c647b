// The verifier's verdicts on damaged and valid packages: the library's 16-bit status and output,
// and the same through the real program, whose status a POSIX parent sees as its low 8 bits.
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/package_format.h"
#include "verifier/verifier.h"

namespace {

using vt::Bytes;

// The layout is a size field, the image, a two-byte S and then the signature, so cutting a package
// at this offset keeps the whole image and drops S.
constexpr std::size_t kSigField = PKG_SIZE_INFO_LEN + PKG_SHIPPED_IMAGE_LEN;  // offset of S

struct RefusalCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char *name;
  // The file to verify, made from the shipped package; nullopt: no file at that path.
  std::function<std::optional<Bytes>(const Bytes &)> make;
  std::uint16_t status;
  // Compared with the whole of stdout, so an empty string demands that nothing is printed.
  const char *output;  // "%s" stands for the package's name as given on the command line
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a raw dump of
// the struct's bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

// size must not exceed p.size(), or the iterator range would run past the end of the package.
Bytes truncated(const Bytes &p, std::size_t size) { return Bytes(p.begin(), p.begin() + static_cast<long>(size)); }

// Changes only the two bytes of S; the signature and the file's length stay, so S can disagree
// with what follows it.
Bytes with_sig_size(Bytes p, std::uint16_t s)
{
  pkg_put_be16(p.data() + kSigField, s);
  return p;
}

// Toggling the lowest bit makes the byte differ whatever its value was. offset must lie inside p,
// as the index is not checked.
Bytes flipped(Bytes p, std::size_t offset)
{
  p[offset] ^= 0x01;
  return p;
}

// Substitutes at each "%s", so one template serves messages that hold the name twice, once or not
// at all; everything else is copied as it stands.
std::string expand(const char *templ, const std::string &name)
{
  std::string out;
  for (const char *c = templ; *c; ++c) {
    // At the last character c[1] is the terminating NUL, so looking ahead stays inside the string
    // and a lone % is copied.
    if (c[0] == '%' && c[1] == 's') {
      out += name;
      ++c;
    } else {
      out += *c;
    }
  }
  return out;
}

const RefusalCase kCases[] = {
    {"missing_file", [](const Bytes &) { return std::nullopt; }, VERIFY_OPEN_FAILED,
     "%s open error\n%s open error\n"},
    {"empty_file", [](const Bytes &) { return Bytes{}; }, VERIFY_BAD_IMAGE, "##%s read size error.\n"},
    {"three_bytes", [](const Bytes &p) { return truncated(p, 3); }, VERIFY_BAD_IMAGE,
     "##%s read size error.\n"},
    {"size_info_zero",
     [](const Bytes &p) {
       Bytes z = p;
       // The image stays in place, so the refusal can only come from the zero itself and not from
       // a short file.
       pkg_put_be32(z.data(), 0);
       return z;
     },
     VERIFY_BAD_IMAGE, "##%s size info is zero.\n"},
    {"image_cut_after_1000_bytes", [](const Bytes &p) { return truncated(p, 4 + 1000); },
     VERIFY_BAD_IMAGE, "##%s size is invalid.\n"},
    {"image_one_byte_short", [](const Bytes &p) { return truncated(p, kSigField - 1); },
     VERIFY_BAD_IMAGE, "##%s size is invalid.\n"},
    {"size_info_beyond_file",
     [](const Bytes &p) {
       Bytes z = p;
       pkg_put_be32(z.data(), 0xFFFFFFFFu);
       return z;
     },
     VERIFY_BAD_IMAGE, "##%s size is invalid.\n"},
    {"ends_after_image", [](const Bytes &p) { return truncated(p, kSigField); }, VERIFY_BAD_SIG_SIZE,
     "##Sig read size error.\n"},
    {"one_byte_of_sig_size", [](const Bytes &p) { return truncated(p, kSigField + 1); },
     VERIFY_BAD_SIG_SIZE, "##Sig read size error.\n"},
    {"sig_size_0", [](const Bytes &p) { return with_sig_size(p, 0); }, VERIFY_BAD_SIG_SIZE,
     "##Sig size info is invalid[0].\n"},
    {"sig_size_142", [](const Bytes &p) { return with_sig_size(p, 142); }, VERIFY_BAD_SIG_SIZE,
     "##Sig size info is invalid[142].\n"},
    {"sig_size_65535", [](const Bytes &p) { return with_sig_size(p, 65535); }, VERIFY_BAD_SIG_SIZE,
     "##Sig size info is invalid[65535].\n"},
    // 141 passes the size test; the signature check then fails on the 70 surplus bytes.
    {"sig_size_141",
     [](const Bytes &p) {
       Bytes z = with_sig_size(p, 141);
       // Lengthens the file to match S: 71 signature bytes and 70 zeros give 141. Without this the
       // case would merely repeat a file that ends inside its signature.
       z.resize(z.size() + 70, 0);
       return z;
     },
     VERIFY_BAD_SIGNATURE, ""},
    {"first_image_byte_changed", [](const Bytes &p) { return flipped(p, PKG_SIZE_INFO_LEN); },
     VERIFY_BAD_SIGNATURE, ""},
    {"middle_image_byte_changed", [](const Bytes &p) { return flipped(p, 4 + 0x100000); },
     VERIFY_BAD_SIGNATURE, ""},
    {"last_image_byte_changed", [](const Bytes &p) { return flipped(p, kSigField - 1); },
     VERIFY_BAD_SIGNATURE, ""},
    {"signature_byte_changed", [](const Bytes &p) { return flipped(p, p.size() - 1); },
     VERIFY_BAD_SIGNATURE, ""},
    {"file_ends_inside_signature", [](const Bytes &p) { return truncated(p, p.size() - 10); },
     VERIFY_BAD_SIGNATURE, ""},
    {"shipped_package", [](const Bytes &p) { return p; }, VERIFY_OK, ""},
    {"bytes_after_signature",
     [](const Bytes &p) {
       Bytes z = p;
       // S is left alone, so these four bytes lie beyond the signature it announces and do not
       // alter the verdict.
       z.insert(z.end(), {0x30, 0x00, 0xFF, 0x12});
       return z;
     },
     VERIFY_OK, ""},
    {"byte_appended_inside_raised_S",
     [](const Bytes &p) {
       // S and the file grow by one together, which makes the appended zero part of the signature
       // instead of trailing data.
       Bytes z = with_sig_size(p, PKG_SHIPPED_SIG_LEN + 1);
       z.push_back(0x00);
       return z;
     },
     VERIFY_BAD_SIGNATURE, ""},
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, LibraryStatusAndOutput)
{
  const RefusalCase &c = GetParam();
  vt::TempDir dir;
  const std::string path = (dir / "package.bin").string();
  // On nullopt nothing is written, and the fresh temporary directory leaves the path without a
  // file.
  if (std::optional<Bytes> file = c.make(vt::shipped_package()))
    vt::write_file(path, *file);

  std::string out;
  // With an empty prefix the joined path and the name are the same string, which is why one
  // expansion fits both lines of the open error.
  std::uint16_t status = vt::capture_stdout([&] { return verify_fw_package("", path.c_str()); }, &out);
  EXPECT_EQ(status, c.status) << std::hex << "got 0x" << status << ", expected 0x" << c.status;
  EXPECT_EQ(out, expand(c.output, path));
}

TEST_P(Refusal, ProgramExitStatusAndOutput)
{
  const RefusalCase &c = GetParam();
  vt::TempDir dir;
  const std::string path = (dir / "package.bin").string();
  if (std::optional<Bytes> file = c.make(vt::shipped_package()))
    vt::write_file(path, *file);

  vt::RunResult r = vt::run({vt::Paths::pkgauth(), path});
  EXPECT_EQ(r.signal, 0);
  // Statuses that share a low byte look alike here; only the library test above tells them apart.
  EXPECT_EQ(r.exit_status, c.status & 0xFF) << "a POSIX parent sees the low 8 bits of 0x" << std::hex
                                            << c.status;
  EXPECT_EQ(r.out, expand(c.output, path));
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Packages, Refusal, testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

TEST(RefusalNoArgument, NullNameStopsBeforeAnythingElse)
{
  std::string out;
  std::uint16_t status = vt::capture_stdout([] { return verify_fw_package("", nullptr); }, &out);
  EXPECT_EQ(status, VERIFY_NO_NAME);
  EXPECT_EQ(out, "### fw_name is NULL value.\n");

  vt::RunResult r = vt::run({vt::Paths::pkgauth()});
  EXPECT_EQ(r.exit_status, 0x01);  // 0xF001 seen through an 8-bit exit status
  EXPECT_EQ(r.out, "### fw_name is NULL value.\n");
}

TEST(RefusalArguments, FurtherArgumentsAreIgnored)
{
  vt::TempDir dir;
  vt::write_file(dir / "p.bin", vt::shipped_package());
  // The second argument names a missing file, so a program that tried it would print an open error
  // and the empty output below would not hold.
  vt::RunResult r = vt::run({vt::Paths::pkgauth(), (dir / "p.bin").string(), "/no/such/file", "-x"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RefusalPrefix, MessagesNameThePathThenTheName)
{
  vt::TempDir dir;
  // The prefix and the name are joined without a separator, so the slash has to be part of the
  // prefix.
  const std::string prefix = dir.path().string() + "/";
  std::string out;
  std::uint16_t status =
      vt::capture_stdout([&] { return verify_fw_package(prefix.c_str(), "FW.bin"); }, &out);
  EXPECT_EQ(status, VERIFY_OPEN_FAILED);
  EXPECT_EQ(out, prefix + "FW.bin open error\nFW.bin open error\n");

  vt::write_file(dir / "FW.bin", truncated(vt::shipped_package(), 3));
  // out is reused and again compared whole, so capture_stdout must replace its content rather than
  // append to it.
  status = vt::capture_stdout([&] { return verify_fw_package(prefix.c_str(), "FW.bin"); }, &out);
  EXPECT_EQ(status, VERIFY_BAD_IMAGE);
  EXPECT_EQ(out, "##FW.bin read size error.\n");
}

// Paths of 511 bytes fit fw_path_name (512 with the NUL); longer ones are refused as unopenable,
// with the same two lines, even when the file exists. Under AddressSanitizer a write past the
// buffer would stop the test.
struct LongPathCase {
  const char *name;
  // The name gets the rest: a 512-byte path with a prefix of 300 leaves 212. Each part would fit
  // alone, so those rows show that the limit applies to the sum.
  std::size_t prefix_len;  // of the full path's length, the part given as the prefix
  std::size_t path_len;
  bool file_exists;
  std::uint16_t status;
};

void PrintTo(const LongPathCase &c, std::ostream *os) { *os << c.name; }

const LongPathCase kLongPaths[] = {
    {"path_511_exists", 0, 511, true, VERIFY_OK},
    {"path_512_exists", 0, 512, true, VERIFY_OPEN_FAILED},
    {"path_511_split_by_prefix", 300, 511, true, VERIFY_OK},
    {"path_512_split_by_prefix", 300, 512, true, VERIFY_OPEN_FAILED},
    {"path_511_missing", 0, 511, false, VERIFY_OPEN_FAILED},
    {"path_4000_missing", 0, 4000, false, VERIFY_OPEN_FAILED},
};

class LongPath : public testing::TestWithParam<LongPathCase> {};

// A path of exactly len bytes inside dir: folders of 200 characters, then the file name.
std::string path_of_length(const std::filesystem::path &dir, std::size_t len)
{
  std::string path = dir.string();
  // len must exceed the directory's own length by at least two, or the unsigned subtraction wraps.
  // With a 20-byte dir and len 511, 491 and 290 bytes remain on the first two passes, each adding
  // 201; then 89 remain, a slash and 88 letters. Stopping at 250 keeps the file name at 249
  // characters or fewer, under the usual limit of 255 for one name.
  while (len - path.size() > 250) {
    path += "/" + std::string(200, 'd');
    // The folders are made even for rows whose file is missing, so there only the file itself is
    // absent.
    std::filesystem::create_directories(path);
  }
  path += "/" + std::string(len - path.size() - 1, 'f');
  return path;
}

TEST_P(LongPath, FitsOrIsRefused)
{
  const LongPathCase &c = GetParam();
  vt::TempDir dir;
  std::string path = path_of_length(dir.path(), c.path_len);
  ASSERT_EQ(path.size(), c.path_len);
  if (c.file_exists)
    vt::write_file(path, vt::shipped_package());
  // The cut may fall in the middle of a folder's name, which works because the two parts are
  // joined as they are.
  const std::string prefix = path.substr(0, c.prefix_len);
  const std::string name = path.substr(c.prefix_len);

  std::string out;
  std::uint16_t status =
      vt::capture_stdout([&] { return verify_fw_package(prefix.c_str(), name.c_str()); }, &out);
  EXPECT_EQ(status, c.status);
  // A refused path is still expected in the message at full length, not cut to what the buffer
  // holds.
  EXPECT_EQ(out, c.status == VERIFY_OK ? "" : path + " open error\n" + name + " open error\n");

  // The program takes one path and no prefix, so only the unsplit rows can be repeated through it.
  if (c.prefix_len == 0) {
    vt::RunResult r = vt::run({vt::Paths::pkgauth(), path});
    EXPECT_EQ(r.exit_status, c.status & 0xFF);
    EXPECT_EQ(r.out, out);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LongPath, testing::ValuesIn(kLongPaths),
                         [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
