/*
 * Drives the external testbed tool through the shell. The constructor first reaps stale beds, then
 * tries new names until `up` accepts one, and reads TESTBED_ variables from its output. The
 * destructor runs `down` only if this object brought the bed up. exec and python run commands
 * inside the bed's namespace with ip netns exec.
 */
#include "support/testbed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/temp_dir.h"

namespace tarvo::test {
namespace {

// The tool's exit codes for a bed it refused to create.
constexpr int kNameTaken = 3;
constexpr int kSubnetTaken = 4;
// Another name has another subnet index; 200 indexes are shared among every bed on the machine.
constexpr unsigned kAttempts = 40;

// Atomic, so that beds made on several threads of one process get different serials, whatever
// their prefix.
std::atomic<unsigned> next_serial{0};

// Output of `cmd` and its exit status.
std::pair<std::string, int> run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {out, -1};
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // A command ended by a signal gives -1, which the constructor treats as a failure and not as a
    // taken name.
    const int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// Builds the suffix in base 36, most significant digit first. Example: prefix "abcdefg", pid 4242
// and serial 37 give 37 % 36 = 1 and 37 / 36 = 1, so the name is "abcde424211".
std::string Testbed::name_for(const std::string& prefix, unsigned serial) {
    std::string suffix;
    do {
        suffix.insert(suffix.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[serial % 36]);
        serial /= 36;
    } while (serial != 0);
    return prefix.substr(0, 5) + std::to_string(::getpid()) + suffix;
}

Testbed::Testbed(const std::string& prefix) {
    // Beds of test processes that were killed, at a time limit say, hold subnets until reaped.
    std::system((std::string(TARVO_TESTBED) + " reap >/dev/null 2>&1").c_str());
    // Each attempt takes a new serial and so a new name.
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        name_ = name_for(prefix, next_serial++);
        const auto [out, status] =
            run_capture(tool() + " up --owner " + std::to_string(::getpid()) + " 2>&1");
        // A name or subnet already in use is not fatal: the output is added to error_ and the next
        // name is tried.
        if (status == kNameTaken || status == kSubnetTaken) {
            error_ += out;
            continue;
        }
        if (status != 0) {
            error_ += out;
            return;
        }
        // Set as soon as `up` succeeded, even if the variables turn out to be missing, so the
        // destructor still takes the bed down.
        owned_ = true;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos && line.starts_with("TESTBED_")) {
                vars_[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        // Only two variables are checked here. The other accessors use at(), which throws if their
        // variable is missing.
        ok_ = vars_.count("TESTBED_HOST_IF") == 1 && vars_.count("TESTBED_NS6") == 1;
        if (!ok_) error_ += "no bed variables in: " + out;
        return;
    }
}

Testbed::~Testbed() {
    if (owned_) std::system((tool() + " down >/dev/null 2>&1").c_str());
}

std::string Testbed::tool() const { return std::string(TARVO_TESTBED) + " -n " + name_; }

int Testbed::exec(const std::string& shell_command) const {
    // The command is wrapped in single quotes, so it must not contain a single quote itself.
    const std::string cmd = "ip netns exec " + name_ + " sh -c '" + shell_command + "'";
    return std::system(cmd.c_str());
}

int Testbed::python(const std::string& program) const {
    // The script lives in a temporary directory that is removed when this call returns, after the
    // interpreter has exited.
    TempDir dir;
    write_file(dir / "prog.py", program);
    const std::string cmd = "ip netns exec " + name_ + " python3 " + (dir / "prog.py").string();
    return std::system(cmd.c_str());
}

}  // namespace tarvo::test
