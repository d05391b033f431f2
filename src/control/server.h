#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/context.h"
#include "util/expected.h"
#include "util/net.h"

namespace tarvo::logger {
class LineLimiter;
}

namespace tarvo::control {

inline constexpr const char* kSocketPath = "/var/run/tarvo.sock";

// The socket file a server created. Shutdown removes it only while the path still names
// that file: a daemon that lost the path to another must not delete the other's socket.
class SocketFile {
public:
    void created(const std::filesystem::path& path);
    // Unlinks the recorded file if it is still in place; otherwise does nothing.
    void remove() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;  // guarded by mutex_
    dev_t device_ = 0;                           // guarded by mutex_
    ino_t inode_ = 0;                            // guarded by mutex_
};

struct ServerOptions {
    std::filesystem::path path = kSocketPath;
    // A longer request gets the malformed-command reply.
    std::size_t max_request_bytes = 1024 * 1024;
    // For reading a whole request, and again for writing its reply: a client that keeps
    // its end open gets the malformed-command reply, one that reads nothing is dropped.
    std::chrono::milliseconds io_limit{10'000};
    // A client that sends nothing this long is dropped without a reply.
    std::chrono::milliseconds start_limit{2'000};
    // Connections beyond these are closed at accept: in all, and per peer user (root has
    // no cap of its own, so that it can always reach a daemon flooded by one user).
    std::size_t max_connections = 128;
    std::size_t max_per_uid = 16;
    // After a failed accept: when descriptors run out it fails at once again.
    std::chrono::milliseconds accept_pause{100};
    // Besides root, the one user whose commands may change state.
    uid_t owner = ::geteuid();
    // Told which file the server created, when set.
    std::shared_ptr<SocketFile> file;
    // Holds back repeated warnings about clients; the server makes its own when unset.
    std::shared_ptr<logger::LineLimiter> warnings;
};

// An error naming `path` when a listener answers there (a running daemon); none when there
// is no file or only a stale one. Connects and disconnects, nothing else.
Expected<Ok, std::string> ensure_sole_instance(const std::filesystem::path& path);

// The control socket's background task, on the caller's executor: replaces a stale socket
// file, listens with mode 0666 and serves one command per connection, each connection on
// its own strand. Returns only when the socket cannot be set up (the ERROR line says why);
// otherwise runs until its io_context stops, leaving the socket file in place. Ignores
// SIGPIPE for the process.
net::awaitable<void> run_control_server(ControlContextPtr context, ServerOptions options = {});

}  // namespace tarvo::control
