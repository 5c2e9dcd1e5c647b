/*
 * Gives test programs the means to compare raw output: it captures what a call writes to
 * descriptor 1, converts UTF-8 to code page 932, renders bytes as text, and reads, polls or splits
 * files and logs. The capture and the polling both get their text through ReadFile. Nothing is
 * kept between calls, but the capture replaces descriptor 1 for the whole process while its body
 * runs.
 */
#include "test_support.h"

#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

std::string CaptureStdout(const std::function<void()> &body)
{
    char path[] = "/tmp/kx28t-unit-stdout-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // Text already waiting in the stdio buffer must leave now, or the flush after body would put
    // it into the capture.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    body();
    // What body printed may still be buffered; it has to reach the file before descriptor 1 points
    // back.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string bytes = ReadFile(path);
    unlink(path);
    return bytes;
}

std::string Cp932(const std::string &utf8)
{
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == (iconv_t)-1)
        throw std::runtime_error("no CP932 converter");
    // Ample room for the result: a kana takes three bytes in UTF-8 and two in CP932.
    std::string out(utf8.size() * 2 + 4, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *outPtr = out.data();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (r == (size_t)-1)
        throw std::runtime_error("text not representable in CP932");
    out.resize(out.size() - outLeft);
    return out;
}

std::string Printable(const std::string &bytes)
{
    std::string text;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c == '\n') {
            text += "\\n\n";
        } else if (c == '\r') {
            text += "\\r\n";
        } else if (c >= 0x20 && c < 0x7F) {
            text += (char)c;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string WaitForLine(const std::string &path, std::chrono::milliseconds limit,
                        const std::function<bool()> &keepWaiting)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && (!keepWaiting || keepWaiting())) {
        std::string text = ReadFile(path);
        // A line still being written has no final newline yet, so it is polled again.
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

std::vector<std::string> UntimedLogLines(const std::string &log, std::string *untimed)
{
    static const std::regex kTime("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ");
    // 20 characters from the year to the Z, plus the space.
    const size_t kTimeLength = 21;
    untimed->clear();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, kTime)) {
            lines.push_back(line.substr(kTimeLength));
        } else {
            // The first such line is kept; an empty one needs a placeholder, because "" means that
            // none was found.
            if (untimed->empty()) {
                *untimed = line.empty() ? "(an empty line)" : line;
            }
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace testing_support
