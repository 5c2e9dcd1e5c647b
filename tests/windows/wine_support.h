// What the tests under Wine share: the prefixes ctest makes, the Windows build's programs, Windows
// paths of Linux files, scratch folders, and `wine PROGRAM ARGS...` runs with their statuses (the
// low 8 bits as a Linux parent sees them, or all 32 through kx28t-winrun).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace wine_support {

namespace fs = std::filesystem;

using Bytes = std::string;  // console output and file contents, byte for byte

// Text with every "\n" written as "\r\n": a C runtime stream in text mode, a recipe as the
// bundle ships it.
inline Bytes Crlf(const Bytes &text)
{
    Bytes out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

inline Bytes ReadFile(const fs::path &path)
{
    return testing_support::ReadFile(path.string());
}

inline void WriteFile(const fs::path &path, const Bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), (std::streamsize)data.size());
}

// The Windows name of a Linux path: Wine's drive Z: is the Linux root.
inline std::string WinPath(const fs::path &path)
{
    std::string p = fs::absolute(path).lexically_normal().string();
    std::replace(p.begin(), p.end(), '/', '\\');
    return "Z:" + p;
}

// The prefix named by an environment variable that ctest sets; empty (and a failure) without it.
inline std::string Prefix(const char *variable)
{
    const char *value = getenv(variable);
    if (value == nullptr || !fs::exists(fs::path(value) / "system.reg")) {
        ADD_FAILURE() << variable << " does not name a Wine prefix; run these tests through ctest, "
                      << "whose windows.wine_prefix test makes it";
        return "";
    }
    return value;
}

// A program of the 64-bit Windows build; empty (and a failure) when it has not been built.
inline fs::path WindowsProgram(const std::string &relative)
{
    fs::path path = fs::path(KX28T_WIN64_BUILD) / relative;
    if (!fs::exists(path)) {
        ADD_FAILURE() << path << " is missing: build the Windows executables with scripts/build-windows.sh";
        return {};
    }
    return path;
}

// A Scratch folder of its own for each test, removed at the end.
class Scratch {
public:
    explicit Scratch(const std::string &name) : path_(fs::path(KX28T_SCRATCH_DIR) / name)
    {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// One `wine PROGRAM ARGS...` process in the prefix, with pipes on its standard input and output, or
// with a terminal as both (then Wine gives the program a console on that terminal).
class WineProcess : public testing_support::InteractiveChild {
public:
    WineProcess(const std::string &prefix, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}, Io io = Pipes)
        : InteractiveChild(WineArgv(args), WineEnv(prefix, env), io)
    {
        if (!Started()) {
            ADD_FAILURE() << "wine did not start";
        }
    }

    void Write(const Bytes &data) { ASSERT_TRUE(InteractiveChild::Write(data)); }

    // Waits for the end (killing the process after timeout), collects the rest of the output and
    // returns the exit status as a Linux parent sees it (the low 8 bits of the Windows status).
    int Wait(std::chrono::seconds timeout)
    {
        bool killed = false;
        int status = InteractiveChild::Wait(timeout, &killed);
        if (killed) {
            ADD_FAILURE() << "still running after " << timeout.count() << " s: killed";
        }
        return status;
    }

private:
    static std::vector<std::string> WineArgv(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{"wine"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    static std::vector<std::string> WineEnv(const std::string &prefix, const std::vector<std::string> &env)
    {
        std::vector<std::string> all(env);
        all.insert(all.end(), {"WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="});
        return all;
    }
};

struct RunResult {
    Bytes out;
    int status;  // the low 8 bits, as Linux sees them
};

inline RunResult RunWine(const std::string &prefix, const std::vector<std::string> &args, const Bytes &input = "",
            const std::vector<std::string> &env = {})
{
    WineProcess p(prefix, args, env);
    if (!input.empty()) {
        p.Write(input);
    }
    p.CloseInput();
    int status = p.Wait(std::chrono::seconds(300));
    return {p.output(), status};
}

// Runs a Windows command line through kx28t-winrun and returns its output and full exit status.
struct FullRun {
    Bytes out;
    long status;  // all 32 bits; -1 when the launcher could not report one
};

// env holds NAME=VALUE settings made in the Windows environment of the command.
inline FullRun RunWithFullStatus(const std::string &prefix, const fs::path &scratch, std::vector<std::string> args,
                          const std::vector<std::string> &env = {})
{
    fs::path winrun = WindowsProgram("tests/windows/programs/kx28t-winrun.exe");
    fs::path statusFile = scratch / "status.txt";
    fs::remove(statusFile);
    std::vector<std::string> head{winrun.string()};
    for (const std::string &e : env) {
        head.insert(head.end(), {"-e", e});
    }
    head.push_back(WinPath(statusFile));
    args.insert(args.begin(), head.begin(), head.end());
    RunResult r = RunWine(prefix, args);
    Bytes status = ReadFile(statusFile);
    return {r.out, status.empty() ? -1 : strtol(status.c_str(), nullptr, 10)};
}

}  // namespace wine_support
