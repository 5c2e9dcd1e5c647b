// The time rule of the chain check, on the real program under libfaketime: an expired signer
// certificate refuses every package before the file is even opened; a clock before the start of
// validity passes.
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support.h"
#include "verifier/verifier.h"

namespace {

struct ClockCase {
  const char *name;
  const char *utc;      // the frozen clock
  const char *package;  // "shipped", "missing" or "none" (no argument)
  int exit_status;      // as a POSIX parent sees it
  const char *output;   // "%s" stands for the path
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

const ClockCase kCases[] = {
    {"last_valid_second", "2031-10-22 06:32:37", "shipped", 0, ""},
    {"first_expired_second", "2031-10-22 06:32:38", "shipped", VERIFY_CHAIN_FAILED & 0xFF,
     "### verification of the certificate(s) failed.\n"},
    {"expired_hides_a_missing_file", "2031-10-22 06:32:38", "missing", VERIFY_CHAIN_FAILED & 0xFF,
     "### verification of the certificate(s) failed.\n"},
    {"expired_without_argument", "2040-01-01 00:00:00", "none", VERIFY_NO_NAME & 0xFF,
     "### fw_name is NULL value.\n"},
    {"after_the_root_too", "2072-11-15 06:31:38", "shipped", VERIFY_CHAIN_FAILED & 0xFF,
     "### verification of the certificate(s) failed.\n"},
    {"in_2017_before_both", "2017-06-15 12:00:00", "shipped", 0, ""},
    {"between_root_and_signer_start", "2018-02-12 06:32:00", "shipped", 0, ""},
    {"valid_missing_file", "2025-01-01 00:00:00", "missing", VERIFY_OPEN_FAILED & 0xFF,
     "%s open error\n%s open error\n"},
};

class Clock : public testing::TestWithParam<ClockCase> {};

TEST_P(Clock, ChainCheckUnderAFrozenClock)
{
  if (vt::Paths::libfaketime().empty())
    GTEST_SKIP() << "libfaketime not found at configure time (Debian package faketime)";
  // libfaketime's start-up looks up symbols with dlsym, which allocates through the sanitizer's
  // allocator before that runtime is ready: the program hangs in its first allocation. The native
  // build runs these rows on the program as it ships.
  if (KX28T_TEST_SANITIZED)
    GTEST_SKIP() << "libfaketime's preload hangs a program built with the sanitizer runtimes";
  const ClockCase &c = GetParam();
  vt::TempDir dir;
  const std::string path = (dir / "FW.bin").string();
  std::vector<std::string> argv = {vt::Paths::pkgauth()};
  if (std::string(c.package) == "shipped")
    vt::write_file(path, vt::shipped_package());
  if (std::string(c.package) != "none")
    argv.push_back(path);

  // "YYYY-MM-DD hh:mm:ss" freezes the clock at that second.
  vt::RunResult r = vt::run(argv, {"TZ=UTC", "LD_PRELOAD=" + vt::Paths::libfaketime(),
                                   std::string("FAKETIME=") + c.utc,
                                   "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  std::string expected;
  for (const char *p = c.output; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      expected += path;
      ++p;
    } else {
      expected += *p;
    }
  }
  EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
  EXPECT_EQ(r.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Times, Clock, testing::ValuesIn(kCases),
                         [](const auto &tp) { return std::string(tp.param.name); });

// The frozen clocks above are UTC only if TZ=UTC reaches the child even when the caller has a TZ
// of its own.
TEST(ClockEnvironment, GivenEntriesReplaceInheritedOnes)
{
  const char *saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  vt::RunResult r = vt::run({"/usr/bin/env"}, {"TZ=UTC"});
  if (saved)
    ::setenv("TZ", restore.c_str(), 1);
  else
    ::unsetenv("TZ");
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> tz_lines;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("TZ="))
      tz_lines.push_back(line);
  }
  EXPECT_EQ(tz_lines, std::vector<std::string>{"TZ=UTC"});
}

}  // namespace
