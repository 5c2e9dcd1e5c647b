// SHA-256 as the library computes it through our block function, on both implementations: the
// standard's examples, every message length from 0 to 1,000 bytes and a few MiB against OpenSSL,
// and the choice of the implementation by CPUID.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include "support.h"
#include "verifier/mbedtls_compat.h"
#include "verifier/sha256_block.h"

namespace {

// SHA-256 of data through the library, fed in pieces of at most `piece` bytes so that the library's
// partial-block buffering is used as well as its whole-block path.
std::string hex_of(const unsigned char *bytes, std::size_t n)
{
  std::string hex;
  char two[3];
  for (std::size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  return hex;
}

std::string library_digest(const std::uint8_t *data, std::size_t size, std::size_t piece = SIZE_MAX)
{
  mbedtls_sha256_context ctx;
  unsigned char out[32];
  mbedtls_sha256_init(&ctx);
  EXPECT_EQ(compat_sha256_starts(&ctx, 0), 0);
  for (std::size_t at = 0; at < size;) {
    std::size_t n = std::min(piece, size - at);
    EXPECT_EQ(compat_sha256_update(&ctx, data + at, n), 0);
    at += n;
  }
  EXPECT_EQ(compat_sha256_finish(&ctx, out), 0);
  mbedtls_sha256_free(&ctx);
  std::string hex;
  char two[3];
  for (unsigned char c : out) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

std::string library_digest(const std::string &text, std::size_t piece = SIZE_MAX)
{
  return library_digest(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), piece);
}

vt::Bytes pseudo_random(std::size_t size, std::uint32_t seed)
{
  std::mt19937 gen(seed);
  vt::Bytes bytes(size);
  for (auto &b : bytes)
    b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// The implementation a test case runs on.
enum class Path { portable, sha_instructions };

struct PathCase {
  const char *name;
  Path path;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

const PathCase kPaths[] = {
    {"portable", Path::portable},
    {"sha_instructions", Path::sha_instructions},
};

class Sha256OnPath : public testing::TestWithParam<PathCase> {
protected:
  void SetUp() override
  {
    if (GetParam().path == Path::sha_instructions) {
      if (!sha256_block_cpu_has_sha_ni())
        GTEST_SKIP() << "this CPU has no SHA instructions (CPUID leaf 7 EBX bit 29 with SSE4.1)";
      sha256_block_force_portable(0);
      ASSERT_EQ(sha256_block_in_use(), &sha256_block_sha_ni);
    } else {
      sha256_block_force_portable(1);
      ASSERT_EQ(sha256_block_in_use(), &sha256_block_portable);
    }
  }
  void TearDown() override { sha256_block_force_portable(0); }
};

// The examples of the hash standard, and the empty message.
TEST_P(Sha256OnPath, StandardExamples)
{
  struct Example {
    std::string message;
    const char *digest;
  };
  const Example examples[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Example &e : examples) {
    SCOPED_TRACE(e.message.substr(0, 60));
    EXPECT_EQ(library_digest(e.message), e.digest);
    EXPECT_EQ(library_digest(e.message, 7), e.digest) << "fed 7 bytes at a time";
  }
}

// The standard's SHA-224 examples and the empty message: the same context with the other initial
// value and a 28-byte output.
TEST_P(Sha256OnPath, Sha224Examples)
{
  struct Example {
    std::string message;
    const char *digest;
  };
  const Example examples[] = {
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {std::string(1000000, 'a'), "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
  };
  for (const Example &e : examples) {
    SCOPED_TRACE(e.message.substr(0, 60));
    unsigned char out[32];
    std::memset(out, 0xA5, sizeof out);
    ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(e.message.data()),
                                 e.message.size(), out, 1),
              0);
    EXPECT_EQ(hex_of(out, 28), e.digest);
    EXPECT_EQ(hex_of(out + 28, 4), "a5a5a5a5") << "SHA-224 writes 28 bytes";
  }
}

// A context copied in the middle of a message goes on independently of the original: both end in
// the digest of their own whole message, wherever the copy is made relative to the block buffer.
TEST_P(Sha256OnPath, CloneContinuesFromTheCopiedPoint)
{
  const vt::Bytes data = pseudo_random(300, 5);
  const vt::Bytes other = pseudo_random(300, 6);
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                            std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE("copied after " + std::to_string(split) + " bytes");
    mbedtls_sha256_context original, copy;
    mbedtls_sha256_init(&original);
    mbedtls_sha256_init(&copy);
    ASSERT_EQ(compat_sha256_starts(&original, 0), 0);
    ASSERT_EQ(compat_sha256_update(&original, data.data(), split), 0);
    mbedtls_sha256_clone(&copy, &original);
    ASSERT_EQ(compat_sha256_update(&original, data.data() + split, data.size() - split), 0);
    ASSERT_EQ(compat_sha256_update(&copy, other.data() + split, other.size() - split), 0);
    unsigned char a[32], b[32];
    ASSERT_EQ(compat_sha256_finish(&original, a), 0);
    ASSERT_EQ(compat_sha256_finish(&copy, b), 0);
    mbedtls_sha256_free(&original);
    mbedtls_sha256_free(&copy);
    vt::Bytes copied_message(data.begin(), data.begin() + static_cast<long>(split));
    copied_message.insert(copied_message.end(), other.begin() + static_cast<long>(split), other.end());
    EXPECT_EQ(hex_of(a, 32), library_digest(data.data(), data.size()));
    EXPECT_EQ(hex_of(b, 32), library_digest(copied_message.data(), copied_message.size()));
  }
}

// OpenSSL's digests of the files, in order ("openssl dgst -sha256 -r" prints "hex *name").
std::vector<std::string> openssl_digests(const std::vector<std::string> &files)
{
  std::vector<std::string> argv = {vt::Paths::openssl(), "dgst", "-sha256", "-r"};
  argv.insert(argv.end(), files.begin(), files.end());
  vt::RunResult r = vt::run(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> digests;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line))
    digests.push_back(line.substr(0, 64));
  return digests;
}

// Every length from 0 to 1,000 bytes: every position of the padding and of the length field in
// the last one or two blocks, and every split between whole blocks and the buffered tail.
TEST_P(Sha256OnPath, EveryLengthTo1000AgreesWithOpenssl)
{
  if (vt::Paths::openssl().empty())
    GTEST_SKIP() << "openssl not found at configure time";
  const vt::Bytes data = pseudo_random(1000, 1);
  vt::TempDir dir;
  std::vector<std::string> files;
  for (std::size_t n = 0; n <= 1000; n++) {
    files.push_back((dir / ("m" + std::to_string(n))).string());
    vt::write_file(files.back(), std::span(data.data(), n));
  }
  const std::vector<std::string> expected = openssl_digests(files);
  ASSERT_EQ(expected.size(), files.size());
  for (std::size_t n = 0; n <= 1000; n++) {
    ASSERT_EQ(library_digest(data.data(), n), expected[n]) << "length " << n;
    ASSERT_EQ(library_digest(data.data(), n, 13), expected[n]) << "length " << n << " in 13-byte pieces";
  }
}

// A few MiB, fed as the verifier feeds an image (4,096-byte pieces) and in odd pieces.
TEST_P(Sha256OnPath, FewMebibytesAgreeWithOpenssl)
{
  if (vt::Paths::openssl().empty())
    GTEST_SKIP() << "openssl not found at configure time";
  const vt::Bytes data = pseudo_random(3 * 1024 * 1024 + 17, 2);
  vt::TempDir dir;
  const std::string file = (dir / "big").string();
  vt::write_file(file, data);
  const std::vector<std::string> expected = openssl_digests({file});
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(library_digest(data.data(), data.size()), expected[0]);
  EXPECT_EQ(library_digest(data.data(), data.size(), 4096), expected[0]);
  EXPECT_EQ(library_digest(data.data(), data.size(), 1000003), expected[0]);
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256OnPath, testing::ValuesIn(kPaths),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The two block functions agree on any state, not only the standard's initial one: each block of
// a long message starts from the state the previous block left.
TEST(Sha256Block, InstructionsAgreeWithPortableOnArbitraryStates)
{
  if (!sha256_block_cpu_has_sha_ni())
    GTEST_SKIP() << "this CPU has no SHA instructions (CPUID leaf 7 EBX bit 29 with SSE4.1)";
  std::mt19937 gen(3);
  for (int i = 0; i < 2000; i++) {
    std::uint32_t portable[8], instructions[8];
    unsigned char block[64];
    for (int j = 0; j < 8; j++)
      portable[j] = instructions[j] = gen();
    for (unsigned char &b : block)
      b = static_cast<unsigned char>(gen());
    sha256_block_portable(portable, block, 1);
    sha256_block_sha_ni(instructions, block, 1);
    ASSERT_EQ(std::vector<std::uint32_t>(portable, portable + 8),
              std::vector<std::uint32_t>(instructions, instructions + 8))
        << "case " << i;
  }
}

// One call over several blocks carries the state from each block to the next, exactly as one
// call per block does; a count of 0 leaves the state alone.
struct CountCase {
  const char *name;
  Path path;
  std::size_t count;
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

const CountCase kCounts[] = {
    {"portable_0", Path::portable, 0},
    {"portable_2", Path::portable, 2},
    {"portable_65", Path::portable, 65},
    {"sha_instructions_0", Path::sha_instructions, 0},
    {"sha_instructions_1", Path::sha_instructions, 1},
    {"sha_instructions_2", Path::sha_instructions, 2},
    {"sha_instructions_3", Path::sha_instructions, 3},
    {"sha_instructions_65", Path::sha_instructions, 65},
};

class BlockCount : public testing::TestWithParam<CountCase> {};

TEST_P(BlockCount, OneCallEqualsOneCallPerBlock)
{
  const CountCase &c = GetParam();
  if (c.path == Path::sha_instructions && !sha256_block_cpu_has_sha_ni())
    GTEST_SKIP() << "this CPU has no SHA instructions (CPUID leaf 7 EBX bit 29 with SSE4.1)";
  const sha256_block_fn run = c.path == Path::portable ? &sha256_block_portable : &sha256_block_sha_ni;
  std::mt19937 gen(static_cast<std::uint32_t>(4 + c.count));
  for (int i = 0; i < 50; i++) {
    std::uint32_t start[8], together[8], apart[8];
    for (std::uint32_t &w : start)
      w = gen();
    // One byte beyond the blocks, which must not count.
    const vt::Bytes data = pseudo_random(64 * c.count + 1, gen());
    std::copy(start, start + 8, together);
    std::copy(start, start + 8, apart);
    run(together, data.data(), c.count);
    for (std::size_t b = 0; b < c.count; b++)
      sha256_block_portable(apart, data.data() + 64 * b, 1);
    ASSERT_EQ(std::vector<std::uint32_t>(together, together + 8),
              std::vector<std::uint32_t>(apart, apart + 8))
        << "case " << i;
    if (c.count == 0)
      ASSERT_EQ(std::vector<std::uint32_t>(together, together + 8),
                std::vector<std::uint32_t>(start, start + 8));
    else
      ASSERT_NE(std::vector<std::uint32_t>(together, together + 8),
                std::vector<std::uint32_t>(start, start + 8));
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, BlockCount, testing::ValuesIn(kCounts),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The CPUID decision: the SHA bit alone is not enough, the shuffles need SSSE3 and the blends
// SSE4.1, and leaf 7 only counts where the CPU has it.
struct CpuidCase {
  const char *name;
  std::uint32_t max_leaf, leaf1_ecx, leaf7_ebx;
  bool allows;
};

constexpr std::uint32_t kSsse3 = 1u << 9, kSse41 = 1u << 19, kSha = 1u << 29;

const CpuidCase kCpuids[] = {
    {"sha_ssse3_sse41", 7, kSsse3 | kSse41, kSha, true},
    {"higher_max_leaf", 0x20, kSsse3 | kSse41 | 1u, kSha | 1u, true},
    {"no_sha", 7, kSsse3 | kSse41, ~kSha, false},
    {"no_sse41", 7, ~kSse41, kSha, false},
    {"no_ssse3", 7, ~kSsse3, kSha, false},
    {"no_leaf_7", 6, kSsse3 | kSse41, kSha, false},
    {"nothing", 0, 0, 0, false},
};

void PrintTo(const CpuidCase &c, std::ostream *os) { *os << c.name; }

class CpuidChoice : public testing::TestWithParam<CpuidCase> {};

TEST_P(CpuidChoice, AllowsTheInstructionsOnlyWithAllThreeFeatures)
{
  const CpuidCase &c = GetParam();
  EXPECT_EQ(sha256_block_cpuid_allows_sha_ni(c.max_leaf, c.leaf1_ecx, c.leaf7_ebx) != 0, c.allows);
}

INSTANTIATE_TEST_SUITE_P(Bits, CpuidChoice, testing::ValuesIn(kCpuids),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The flags the kernel read off this CPU.
bool cpuinfo_has(const std::string &flag)
{
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0)
      return (line + " ").find(" " + flag + " ") != std::string::npos;
  }
  return false;
}

// On this machine the library hashes with the SHA instructions exactly when the CPU has them, as
// the kernel also sees them.
TEST(Sha256Block, LibraryUsesTheInstructionsWhenTheCpuHasThem)
{
  if (!std::ifstream("/proc/cpuinfo"))
    GTEST_SKIP() << "no /proc/cpuinfo to compare CPUID with";
  const bool kernel_sees = cpuinfo_has("sha_ni") && cpuinfo_has("sse4_1") && cpuinfo_has("ssse3");
  EXPECT_EQ(sha256_block_cpu_has_sha_ni() != 0, kernel_sees);
  sha256_block_force_portable(0);
  EXPECT_EQ(sha256_block_in_use(), kernel_sees ? &sha256_block_sha_ni : &sha256_block_portable);
}

}  // namespace
