/*
 * Runs a program as a child process whose standard output and error go to stdout.txt and
 * stderr.txt in `output_dir`, with standard input from /dev/null. The constructor forks. The child
 * optionally changes directory, makes bind mounts in a private mount namespace and drops to `uid`,
 * then calls execve. The parent reads the output files again on each call, polls for exit without
 * blocking, and reaps in the destructor unless wait_exit already did. The child's exit codes 124
 * to 127 tell which stage failed before the program ran.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

// The process environment that environment_with walks.
extern char** environ;

namespace tarvo::test {
namespace {

// In the forked child: reports `what` and the errno text on standard error, then exits.
[[noreturn]] void child_fail(const char* what) {
    // strerrordesc_np gives null for an unknown errno, and "?" stands in for it.
    const char* reason = ::strerrordesc_np(errno);
    for (const char* part : {"process: ", what, ": ", reason != nullptr ? reason : "?", "\n"}) {
        (void)!::write(2, part, std::strlen(part));
    }
    _exit(124);
}

}  // namespace

Process::Process(Options options) : options_(std::move(options)) {
    // Pointers into the strings of `options_`, null-terminated as execve needs. They stay valid in
    // the child because the strings are copied with the address space.
    std::vector<char*> argv;
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : options_.env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto out = options_.output_dir / "stdout.txt";
    const auto err = options_.output_dir / "stderr.txt";

    // The parent returns right after the fork with `pid_` set; only the child goes into the branch
    // below.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // O_TRUNC empties output left by an earlier run in the same directory, so out() and err()
        // show only this child.
        const int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
        const int e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
        ::dup2(o, 1);
        ::dup2(e, 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // A failed chdir exits with 126, before any mount or change of user.
        if (!options_.working_dir.empty() && ::chdir(options_.working_dir.c_str()) != 0) _exit(126);
        if (!options_.private_mounts.empty()) {
            // Private propagation first: a bind made under a shared root would show on the host.
            if (::unshare(CLONE_NEWNS) != 0) child_fail("unshare(CLONE_NEWNS)");
            // Makes the whole tree private in the new namespace, recursively, so the binds below
            // do not spread to the host.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                child_fail("mount --make-rprivate /");
            }
            // Mounts are made in list order, so a later target may lie inside an earlier bind.
            for (const auto& [source, target] : options_.private_mounts) {
                if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    // The failing target path is what appears in stderr.txt.
                    child_fail(target.c_str());
                }
            }
        }
        if (options_.uid) {
            // setgroups and setgid come before setuid, because once the uid is no longer root they
            // would fail. The group id is set to the same number as the uid. Any failure exits
            // with 125.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*options_.uid) != 0 ||
                ::setuid(*options_.uid) != 0) {
                _exit(125);
            }
        }
        ::execve(argv[0], argv.data(), envp.data());
        // execve returns only on failure. It does not search PATH, so argv[0] must be a full path.
        _exit(127);
    }
}

Process::~Process() {
    // SIGKILL, then a blocking waitpid, so that no zombie is left. This is skipped once wait_exit
    // has reaped the child, because its pid could by then belong to another process.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string Process::out() const { return read_file(options_.output_dir / "stdout.txt"); }
std::string Process::err() const { return read_file(options_.output_dir / "stderr.txt"); }

// Reads stdout.txt again every 20 ms, and checks once more after the deadline.
bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out().find(text) != std::string::npos;
}

void Process::send(int signal) const { ::kill(pid_, signal); }

// Polls with WNOHANG every 10 ms. A child killed by a signal gives the negative signal number, for
// example -9 for SIGKILL.
std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return -WTERMSIG(status);
        }
        // The deadline is checked only after a waitpid, so even a zero timeout gets one try.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Example: with overrides {"HOME=/x", "LANG"}, every HOME and LANG entry is dropped, "HOME=/x" is
// appended at the end and LANG stays unset. All other entries keep their order.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& o : overrides) {
            if (o.substr(0, o.find('=')) == name) replaced = true;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const auto& o : overrides) {
        if (o.find('=') != std::string::npos) env.push_back(o);  // a bare NAME unsets it
    }
    return env;
}

// The child inherits the whole running environment. The output directory is created in advance,
// because the child opens its files there.
Process::Options plain_child(std::vector<std::string> argv, const std::filesystem::path& output_dir) {
    Process::Options o;
    o.argv = std::move(argv);
    o.env = environment_with({});
    o.output_dir = output_dir;
    std::filesystem::create_directories(output_dir);
    return o;
}

}  // namespace tarvo::test
