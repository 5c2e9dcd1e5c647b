// The reader streams the image through its 4,096-byte buffer: the pieces it asks for, that it
// stops at the signature, and that the program's peak memory does not follow the image size.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support.h"
#include "tools/pack.h"
#include "verifier/mbedtls_compat.h"
#include "verifier/package_format.h"
#include "verifier/verifier.h"

namespace {

using vt::Bytes;

struct PieceCase {
  std::size_t image_len;
  std::vector<std::size_t> image_reads;  // the counts asked for while reading the image
};

void PrintTo(const PieceCase &c, std::ostream *os) { *os << "image of " << c.image_len << " bytes"; }

const PieceCase kPieces[] = {
    {1, {1}},
    {4095, {4095}},
    {4096, {4096}},
    {4097, {4096, 1}},
    {8192, {4096, 4096}},
    {12289, {4096, 4096, 4096, 1}},
};

class Pieces : public testing::TestWithParam<PieceCase> {};

TEST_P(Pieces, ImageIsReadInPiecesOfAtMost4096)
{
  if (!vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  const PieceCase &c = GetParam();
  Bytes image = pack::make_firmware_image("QM04", 7, c.image_len < 16 ? 16 : c.image_len);
  image.resize(c.image_len);
  Bytes sig = vt::sign_with(vt::Paths::signer_key(), image);
  Bytes package = vt::package_of(image, sig);
  const std::size_t package_len = package.size();
  package.insert(package.end(), 5000, 0xEE);  // never to be read

  vt::ReaderRun run = vt::run_reader(package);
  EXPECT_EQ(run.status, VERIFY_OK);

  // size_info, the image pieces, sig_size_info, the signature.
  std::vector<std::size_t> expected = {4};
  expected.insert(expected.end(), c.image_reads.begin(), c.image_reads.end());
  expected.push_back(2);
  expected.push_back(sig.size());
  EXPECT_EQ(run.requested, expected);
  EXPECT_EQ(run.consumed, package_len) << "the reader went past the signature";
}

INSTANTIATE_TEST_SUITE_P(Images, Pieces, testing::ValuesIn(kPieces),
                         [](const auto &tp) { return "image_" + std::to_string(tp.param.image_len); });

TEST(Streaming, ShortImageStopsAtTheFirstEmptyRead)
{
  Bytes package = vt::package_of(Bytes(5000, 0x11), Bytes(71, 0));
  package.resize(4 + 4096 + 100);  // the file ends 100 bytes into the second piece
  vt::ReaderRun run = vt::run_reader(package, "short.bin");
  EXPECT_EQ(run.status, VERIFY_BAD_IMAGE);
  EXPECT_EQ(run.out, "##short.bin size is invalid.\n");
  EXPECT_EQ(run.requested, (std::vector<std::size_t>{4, 4096, 904, 804}));
  EXPECT_EQ(run.returned, (std::vector<std::size_t>{4, 4096, 100, 0}));
}

// The package file is read through a stdio buffer of VERIFY_FILE_BUFFER bytes, so the reader's
// pieces and the fields after the image straddle the buffer's refills. A package read from a
// file must give the verdict of the same bytes in memory wherever the refills fall: images that
// end at, just before and just after a refill, sig_size_info and the signature cut by one, a
// changed byte on either side of a refill, and files cut short there.
struct FileCase {
  const char *name;
  std::size_t image_len;
  std::optional<std::size_t> flip_at;      // package offset of a byte to change
  std::optional<std::size_t> truncate_to;  // the file's length, when cut short
};

constexpr std::size_t kFileBuf = VERIFY_FILE_BUFFER;

const FileCase kFileCases[] = {
    {"image_ends_at_the_refill", kFileBuf - 4, {}, {}},
    {"image_ends_one_after_the_refill", kFileBuf - 3, {}, {}},
    {"sig_size_info_ends_at_the_refill", kFileBuf - 6, {}, {}},
    {"sig_size_info_across_the_refill", kFileBuf - 5, {}, {}},
    {"signature_across_the_refill", kFileBuf - 40, {}, {}},
    {"three_refills_and_a_piece", 3 * kFileBuf + 4097, {}, {}},
    {"changed_last_byte_before_a_refill", 2 * kFileBuf, kFileBuf - 1, {}},
    {"changed_first_byte_after_a_refill", 2 * kFileBuf, kFileBuf, {}},
    {"changed_byte_after_the_second_refill", 3 * kFileBuf, 2 * kFileBuf + 1, {}},
    {"cut_at_the_refill", 2 * kFileBuf, {}, kFileBuf},
    {"cut_one_after_the_refill", 2 * kFileBuf, {}, kFileBuf + 1},
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class FileReads : public testing::TestWithParam<FileCase> {};

TEST_P(FileReads, FileVerdictIsTheVerdictOfItsBytes)
{
  if (!vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  const FileCase &c = GetParam();
  Bytes image = pack::make_firmware_image("QM04", 11, c.image_len);
  Bytes package = vt::package_of(image, vt::sign_with(vt::Paths::signer_key(), image));
  if (c.flip_at) {
    ASSERT_LT(*c.flip_at, 4 + image.size()) << "the changed byte must be in the image";
    package[*c.flip_at] ^= 0x01;
  }
  if (c.truncate_to)
    package.resize(*c.truncate_to);
  const std::uint16_t expected =
      c.truncate_to ? VERIFY_BAD_IMAGE : c.flip_at ? VERIFY_BAD_SIGNATURE : VERIFY_OK;

  // The same bytes in memory, with the reader's own pieces.
  vt::ReaderRun in_memory = vt::run_reader(package, "FW.bin");
  EXPECT_EQ(in_memory.status, expected);

  vt::TempDir dir;
  vt::write_file(dir / "FW.bin", package);
  const std::string prefix = dir.path().string() + "/";
  std::string out;
  std::uint16_t status =
      vt::capture_stdout([&] { return verify_fw_package(prefix.c_str(), "FW.bin"); }, &out);
  EXPECT_EQ(status, expected);
  EXPECT_EQ(out, in_memory.out);
}

INSTANTIATE_TEST_SUITE_P(Refills, FileReads, testing::ValuesIn(kFileCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// A package whose image is L zero bytes, written as a sparse file, with a valid signature.
void write_zero_image_package(const std::filesystem::path &path, std::uint32_t len)
{
  unsigned char zeros[65536] = {};
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  compat_sha256_starts(&ctx, 0);
  for (std::uint32_t left = len; left > 0;) {
    std::uint32_t n = left < sizeof zeros ? left : sizeof zeros;
    compat_sha256_update(&ctx, zeros, n);
    left -= n;
  }
  Bytes digest(32);
  compat_sha256_finish(&ctx, digest.data());
  mbedtls_sha256_free(&ctx);

  std::string error;
  pack::Key key;
  ASSERT_TRUE(key.load_private(vt::Paths::signer_key(), &error)) << error;
  std::optional<Bytes> sig = pack::sign_digest(key.ecdsa(), digest, &error);
  ASSERT_TRUE(sig) << error;

  Bytes head(4), tail(2);
  pkg_put_be32(head.data(), len);
  pkg_put_be16(tail.data(), static_cast<std::uint16_t>(sig->size()));
  tail.insert(tail.end(), sig->begin(), sig->end());
  vt::write_file(path, head);
  std::filesystem::resize_file(path, 4 + static_cast<std::uintmax_t>(len));
  std::FILE *f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
  std::fclose(f);
}

TEST(Streaming, PeakMemoryDoesNotGrowWithTheImage)
{
  if (!vt::signer_key_matches())
    GTEST_SKIP() << vt::Paths::signer_key() << " is not the built-in signer's key";
  vt::TempDir dir;
  write_zero_image_package(dir / "small.bin", 2u << 20);
  write_zero_image_package(dir / "large.bin", 256u << 20);
  ASSERT_GT(std::filesystem::file_size(dir / "large.bin"), 256u << 20);

  // Each run twice, keeping the lower peak, to keep the loader's noise out of the comparison.
  auto peak = [&](const char *name) {
    long best = 0;
    for (int i = 0; i < 2; ++i) {
      vt::RunResult r = vt::run({vt::Paths::pkgauth(), (dir / name).string()});
      EXPECT_EQ(r.exit_status, 0) << name << ": " << r.out;
      best = i == 0 ? r.max_rss_kib : std::min(best, r.max_rss_kib);
    }
    return best;
  };
  long small = peak("small.bin");
  long large = peak("large.bin");
  RecordProperty("peak_kib_2MiB", static_cast<int>(small));
  RecordProperty("peak_kib_256MiB", static_cast<int>(large));
  std::printf("peak resident memory: %ld KiB for a 2 MiB image, %ld KiB for a 256 MiB image\n", small,
              large);
  // Holding the image, or even a 1% part of it, would add at least 2.5 MiB.
  EXPECT_LE(large, small + 512) << "peak memory grew with the image";
}

}  // namespace

// A file that ends inside the signature: the reader does not test how many signature bytes
// arrived, and the ones that did not are zeros in the buffer it checks. A valid signature whose
// DER ends in zero bytes therefore still verifies when the file stops right before those zeros,
// and fails when one more byte is missing. The signature comes from the second signer of the test
// data (any key does: the reader takes the key it is given), over the first generated image whose
// deterministic signature ends in a zero byte.
TEST(Streaming, MissingSignatureBytesAreZeros)
{
  const Bytes cert = vt::read_file(vt::Paths::data_dir() + "/other-signer.pem");
  const std::string other_key = vt::Paths::data_dir() + "/other-signer-key.pem";
  Bytes image, sig;
  for (std::uint32_t tweak = 0; tweak < 4096 && (sig.empty() || sig.back() != 0); ++tweak) {
    image = pack::make_firmware_image("QM04", tweak, 64);
    sig = vt::sign_with(other_key, image);
  }
  ASSERT_EQ(sig.back(), 0) << "no signature ending in a zero byte among 4096 images";
  std::size_t zeros = 0;
  while (sig[sig.size() - 1 - zeros] == 0)
    ++zeros;
  const Bytes package = vt::package_of(image, sig);

  struct Cut {
    const char *name;
    std::size_t missing;  // signature bytes cut off the end of the file
    std::uint16_t status;
  };
  const Cut cuts[] = {
      {"whole signature", 0, VERIFY_OK},
      {"trailing zero bytes missing", zeros, VERIFY_OK},
      {"one non-zero byte missing too", zeros + 1, VERIFY_BAD_SIGNATURE},
  };
  for (const Cut &c : cuts) {
    SCOPED_TRACE(c.name);
    Bytes file(package.begin(), package.end() - static_cast<long>(c.missing));
    vt::ReaderRun run = vt::run_reader_with_signer(file, std::string(cert.begin(), cert.end()));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    ASSERT_FALSE(run.requested.empty());
    EXPECT_EQ(run.requested.back(), sig.size());
    EXPECT_EQ(run.returned.back(), sig.size() - c.missing) << "the file ends inside the signature";
  }
}
