// The Linux verifier needs nothing of the machine it runs on but the loader and the shared
// libraries its ELF header names: the updater writes it out and runs it wherever the drive is. Run
// in a root that holds only the program, the package, and the loader and libraries ldd lists (no
// /proc, no /dev, no configuration file, no loader cache), it still gives its verdicts.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/package_format.h"

namespace {

const char kUnshare[] = "/usr/bin/unshare";
const char kChroot[] = "/usr/sbin/chroot";
const char kLdd[] = "/usr/bin/ldd";

// The absolute paths of the loader and the libraries ldd lists for a program (the kernel's vDSO,
// which has no file, left out).
std::vector<std::string> LoadedFiles(const std::string &program)
{
  vt::RunResult r = vt::run({kLdd, program});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  std::vector<std::string> files;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)" or "\t/lib64/ld-linux-x86-64.so.2 (0x...)"
    std::istringstream words(line);
    std::string word, path;
    while (words >> word) {
      if (word.starts_with("/"))
        path = word;
    }
    if (!path.empty())
      files.push_back(path);
  }
  return files;
}

struct RootCase {
  const char *name;
  bool damage_image;
  int exit_status;  // the low 8 bits of the verifier status
};

void PrintTo(const RootCase &c, std::ostream *os) { *os << c.name; }

const RootCase kRootCases[] = {
    {"shipped_package", false, 0},
    {"image_byte_changed", true, 0xF008 & 0xFF},
};

class EmptyRoot : public testing::TestWithParam<RootCase> {};

TEST_P(EmptyRoot, VerifierGivesItsVerdict)
{
  if (KX28T_TEST_SANITIZED)
    GTEST_SKIP() << "the sanitizer runtimes of this build read /proc, which the root does not have";
  if (access(kUnshare, X_OK) != 0 || access(kChroot, X_OK) != 0 || access(kLdd, X_OK) != 0)
    GTEST_SKIP() << kUnshare << ", " << kChroot << " or " << kLdd << " is missing";
  // Without root, a user namespace gives the right to change the root.
  const std::vector<std::string> enter = {kUnshare, "--user", "--map-root-user", "--"};
  {
    std::vector<std::string> probe = enter;
    probe.push_back("/bin/true");
    vt::RunResult r = vt::run(probe);
    if (r.exit_status != 0)
      GTEST_SKIP() << "user namespaces are not available here: " << r.err;
  }

  const RootCase &c = GetParam();
  vt::TempDir root;
  std::filesystem::copy_file(vt::Paths::pkgauth(), root / "pkgauth");
  const std::vector<std::string> loaded = LoadedFiles(vt::Paths::pkgauth());
  ASSERT_FALSE(loaded.empty()) << "ldd lists no loader for " << vt::Paths::pkgauth();
  for (const std::string &file : loaded) {
    const std::filesystem::path inside = root.path() / std::filesystem::path(file).relative_path();
    std::filesystem::create_directories(inside.parent_path());
    std::filesystem::copy_file(file, inside);  // the file a symbolic link names, under the link's name
  }
  vt::Bytes package = vt::shipped_package();
  if (c.damage_image)
    package[PKG_SHIPPED_IMAGE_OFFSET + 1000] ^= 0x01;
  vt::write_file(root / "FW.bin", package);
  std::size_t files = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path()))
    files += entry.is_regular_file() ? 1 : 0;
  ASSERT_EQ(files, 2 + loaded.size()) << "the root holds the program, the package and what the loader loads, only";

  std::vector<std::string> argv = enter;
  argv.insert(argv.end(), {kChroot, root.path().string(), "/pkgauth", "/FW.bin"});
  vt::RunResult r = vt::run(argv);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Packages, EmptyRoot, testing::ValuesIn(kRootCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
