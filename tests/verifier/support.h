// Helpers of the verifier tests: files in a private temporary folder, child processes with their
// output and peak memory, the shipped package, and DER building blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <mbedtls/x509_crt.h>

namespace vt {

using Bytes = std::vector<std::uint8_t>;

// Paths given by the build.
struct Paths {
  static std::string pkgauth() { return KX28T_TEST_PKGAUTH; }
  static std::string fwpack() { return KX28T_TEST_FWPACK; }
  static std::string package() { return KX28T_TEST_PACKAGE; }
  static std::string trust_dir() { return KX28T_TEST_TRUST_DIR; }
  static std::string signer_key() { return KX28T_TEST_SIGNER_KEY; }
  static std::string data_dir() { return KX28T_TEST_DATA_DIR; }
  static std::string openssl() { return KX28T_TEST_OPENSSL; }    // empty when not found
  static std::string libfaketime() { return KX28T_TEST_LIBFAKETIME; }  // empty when not found
};

Bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::span<const std::uint8_t> data);
Bytes bytes_of(std::string_view text);

// A fresh private folder, removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_status = -1;  // the status the parent sees; -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // peak resident memory of the child
};

// Runs argv[0] with the arguments, the inherited environment with the given entries ("NAME=value")
// in place of inherited ones of the same name, and input on stdin (empty: at its end at once);
// collects its output, status and peak memory (testing_support::RunProgram).
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              std::span<const std::uint8_t> input = {});

// The library's output of one call, captured from standard output.
template <typename F>
auto capture_stdout(F &&call, std::string *out) -> decltype(call());

const Bytes &shipped_package();

// The shipped image and signature, taken from the package.
Bytes shipped_image();
Bytes shipped_signature();

// True when the signer key given to the tests belongs to the built-in signer certificate; the
// tests that sign with it skip (visibly) otherwise, e.g. with a release trust folder.
bool signer_key_matches();

// Signs the image's SHA-256 digest with the private key in key_path (deterministic ECDSA).
Bytes sign_with(const std::string &key_path, std::span<const std::uint8_t> image);

// Package from image and signature, with S given separately (for lying length fields).
Bytes package_of(std::span<const std::uint8_t> image, std::span<const std::uint8_t> sig);

// DER pieces: tag, length (in short form, or in long form with the given number of length bytes)
// and content.
Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content, int long_form_bytes = 0);
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);

// r and s of a short-form DER Ecdsa-Sig-Value, as encoded (with any leading zero).
struct RS {
  Bytes r, s;
};
RS split_signature(std::span<const std::uint8_t> sig);

// The verifier's reader over bytes in memory, with every read it made.
struct ReaderRun {
  std::uint16_t status = 0;
  std::vector<std::size_t> requested;  // count asked for by each read
  std::vector<std::size_t> returned;   // count each read delivered
  std::size_t consumed = 0;            // bytes of the input read in all
  std::string out;
};
ReaderRun run_reader(std::span<const std::uint8_t> package, const char *fw_name = "pkg");
// The same with the key of another signer certificate (PEM text) in place of the built-in one.
ReaderRun run_reader_with_signer(std::span<const std::uint8_t> package, const std::string &signer_pem,
                                 const char *fw_name = "pkg");

}  // namespace vt

#include <cstdio>

#include <gtest/gtest.h>

template <typename F>
auto vt::capture_stdout(F &&call, std::string *out) -> decltype(call())
{
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  auto result = call();
  std::fflush(stdout);
  *out = testing::internal::GetCapturedStdout();
  return result;
}
