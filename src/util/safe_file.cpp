/*
 * Creates and checks directories, and opens and reads files, refusing symbolic links, non-regular
 * files, and directories owned by others or writable by group or others. make_trusted_dir runs
 * create_dir and then trusted_dir, which judges the directory by lstat. open_no_follow opens with
 * O_NOFOLLOW and judges the opened descriptor by fstat. read_all drains a descriptor into a string
 * under a size cap. Errors come back as messages naming the path.
 */
#include "util/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tarvo {
namespace {

std::string errno_message(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::error_code create_dir(const std::filesystem::path& dir, mode_t mode) {
    std::error_code ec;
    // Only the parents go through create_directories; the last component goes through mkdir so its
    // mode can be set exactly. The parent_path() != dir test stops a root path, whose parent is
    // itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(dir.c_str(), mode) == 0) {
        // mkdir(2) masks the mode with the umask.
        if (::chmod(dir.c_str(), mode) != 0) return {errno, std::generic_category()};
    } else if (errno != EEXIST) {
        return {errno, std::generic_category()};
    }
    // Empty at this point: it was either never set or checked just above.
    return ec;
}

Expected<Ok, std::string> make_trusted_dir(const std::filesystem::path& dir, mode_t mode) {
    if (const auto ec = create_dir(dir, mode)) {
        return Unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    return trusted_dir(dir);
}

Expected<Ok, std::string> trusted_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat, not stat: a symbolic link at dir is judged as the link itself, not its target.
    if (::lstat(dir.c_str(), &st) != 0) {
        return Unexpected(fmt::format("cannot inspect {}: {}", dir.string(), errno_message(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
        return Unexpected(fmt::format("{} is a symbolic link, not a directory: refused", dir.string()));
    }
    if (!S_ISDIR(st.st_mode)) return Unexpected(fmt::format("{} is not a directory: refused", dir.string()));
    // The owner must be root or the process's effective uid.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return Unexpected(fmt::format("{} is owned by uid {}, not by root: refused", dir.string(), st.st_uid));
    }
    // Any group or other write bit refuses: 0775 fails, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Unexpected(fmt::format("{} is writable by group or others (mode {:04o}): refused",
                                      dir.string(), st.st_mode & 07777));
    }
    return Ok{};
}

Expected<UniqueFd, std::string> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the open.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd) {
        if (errno == ELOOP) {
            return Unexpected(fmt::format("{} is a symbolic link: not followed", path.string()));
        }
        return Unexpected(fmt::format("cannot open {}: {}", path.string(), errno_message(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Unexpected(fmt::format("cannot inspect {}: {}", path.string(), errno_message(errno)));
    }
    // The type check runs on the open descriptor, so it judges the file actually opened, whatever
    // the path points to afterwards.
    if (!S_ISREG(st.st_mode)) return Unexpected(fmt::format("{} is not a regular file: refused", path.string()));
    // O_NONBLOCK was added only for the open; it is cleared again unless the caller passed it.
    // fcntl failures are ignored here.
    if ((flags & O_NONBLOCK) == 0) (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Narrows a file that already has bits beyond mode: an existing 0644 file opened with mode
    // 0600 has extra bits 0044 and is set to 0644 & 0600 = 0600.
    if ((flags & O_CREAT) != 0 && (st.st_mode & 07777 & ~mode) != 0 &&
        ::fchmod(fd.get(), st.st_mode & mode & 07777) != 0) {
        return Unexpected(fmt::format("cannot set the mode of {}: {}", path.string(), errno_message(errno)));
    }
    return fd;
}

// Reads 64 KiB chunks until end of file, retrying on EINTR. The size test follows each append, so
// a file of exactly max_bytes succeeds.
Expected<std::string, std::string> read_all(int fd, std::size_t max_bytes) {
    std::string text;
    char chunk[65'536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(std::string("read error"));
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > max_bytes) return Unexpected(std::string("file too large"));
    }
}

}  // namespace tarvo
