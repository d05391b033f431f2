#pragma once

#include <sys/types.h>

#include <filesystem>
#include <cstdint>
#include <string>
#include <system_error>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace tarvo {

// Directories and files the daemon writes as root in places a local user may reach.

// Creates `dir` when absent (missing parents as the umask allows) with exactly `mode`, whatever the umask.
// An existing directory keeps its mode. The operating system's error, or none.
std::error_code create_dir(const std::filesystem::path& dir, mode_t mode);

// create_dir, then trusted_dir.
Expected<Ok, std::string> make_trusted_dir(const std::filesystem::path& dir, mode_t mode);

// Whether the daemon may trust `dir`: a real directory (not a symbolic link), owned by
// root or by the daemon's own user, that neither group nor others may write to. The error
// names the directory and what is wrong with it.
Expected<Ok, std::string> trusted_dir(const std::filesystem::path& dir);

// open(2) that never follows a symbolic link at `path` and never leaks the descriptor into
// a child: O_NOFOLLOW | O_CLOEXEC are added to `flags`. With O_CREAT, the file ends up with
// no permission bits beyond `mode`, whether created now or left by an earlier run with
// wider ones. Only regular files are opened.
Expected<UniqueFd, std::string> open_no_follow(const std::filesystem::path& path, int flags,
                                               mode_t mode = 0600);

// The rest of `fd` as text: "read error", or "file too large" past `max_bytes`.
Expected<std::string, std::string> read_all(int fd, std::size_t max_bytes = SIZE_MAX);

}  // namespace tarvo
