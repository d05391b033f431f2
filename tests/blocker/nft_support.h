#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// Puts `dir` alone in front of the system directories on PATH for one scope.
class PathOverride {
public:
    explicit PathOverride(const std::filesystem::path& dir)
        : path_("PATH", (dir.string() + ":/usr/bin:/bin").c_str()) {}

private:
    ScopedEnv path_;
};

// A recording `nft` first on PATH: each run appends its arguments and standard input to
// files of its directory, writes `stderr` to its standard error and exits with `status`.
// `before_stdin` runs first (shell text), to misbehave before reading the script.
class FakeNft {
public:
    FakeNft() : path_(dir_.path()) {}

    void answer(int status, const std::string& stderr_text, const std::string& before_stdin = "") {
        write_file(dir_ / "stderr", stderr_text);
        write_file(dir_ / "nft",
                   "#!/bin/sh\n"
                   "d=\"$(dirname \"$0\")\"\n"
                   "echo \"$*\" >> \"$d/args\"\n" +
                       before_stdin +
                       "\ncat >> \"$d/scripts\"\n"
                       "cat \"$d/stderr\" >&2\n"
                       "exit " +
                       std::to_string(status) + "\n");
        ::chmod((dir_ / "nft").c_str(), 0755);
    }
    std::string scripts() const { return read_file(dir_ / "scripts"); }
    std::string args() const { return read_file(dir_ / "args"); }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    PathOverride path_;
};

// Standard output and error of a shell command run from this thread (and its namespace).
inline std::string command_output(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

}  // namespace tarvo::test
