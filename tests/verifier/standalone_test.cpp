// The Linux verifier stands alone: the updater writes it out and runs it on machines whose C
// library may be older than the build machine's, or absent. Run in a root that holds nothing but
// the program and the package (no loader, no shared library), it still gives its verdicts.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/package_format.h"

namespace {

const char kUnshare[] = "/usr/bin/unshare";
const char kChroot[] = "/usr/sbin/chroot";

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
  if (!KX28T_TEST_PKGAUTH_STATIC)
    GTEST_SKIP() << "this build links pkgauth dynamically (sanitizer runtimes cannot be linked statically)";
  if (access(kUnshare, X_OK) != 0 || access(kChroot, X_OK) != 0)
    GTEST_SKIP() << kUnshare << " or " << kChroot << " is missing";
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
  vt::Bytes package = vt::shipped_package();
  if (c.damage_image)
    package[PKG_SHIPPED_IMAGE_OFFSET + 1000] ^= 0x01;
  vt::write_file(root / "FW.bin", package);
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), std::filesystem::directory_iterator()), 2)
      << "the root holds the program and the package only";

  std::vector<std::string> argv = enter;
  argv.insert(argv.end(), {kChroot, root.path().string(), "/pkgauth", "/FW.bin"});
  vt::RunResult r = vt::run(argv);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Packages, EmptyRoot, testing::ValuesIn(kRootCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
