// Helpers for tests that compare console bytes: capture of file descriptor 1 around a call, and the
// code page 932 form of a UTF-8 text.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs body with file descriptor 1 redirected to a temporary file; returns the bytes written.
std::string CaptureStdout(const std::function<void()> &body);

// The text converted from UTF-8 to code page 932 (the console bytes of a Japanese message).
std::string Cp932(const std::string &utf8);

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::string &path);

}  // namespace testing_support
