#pragma once

#include <cstdio>
#include <string>

namespace tarvo::test {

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
