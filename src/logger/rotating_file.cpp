#include "logger/rotating_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "logger/local_time.h"
#include "util/safe_file.h"
#include "util/strings.h"

namespace tarvo::logger {
namespace {

Expected<UniqueFd, std::string> open_append(const std::filesystem::path& path) {
    return open_no_follow(path, O_WRONLY | O_APPEND | O_CREAT, kLogFileMode);
}

// For filesystems without RENAME_NOREPLACE. The writer thread is the only one naming
// copies in the directory, so nothing takes the name between the check and the rename.
int checked_rename(const char* from, const char* to) {
    struct stat st {};
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::rename(from, to);
}

}  // namespace

int rename_noreplace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

RotatingFile::RotatingFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size,
                           std::uint64_t max_bytes, NoReplaceRename rename)
    : path_(std::move(path)),
      rename_(rename),
      fd_(std::move(fd)),
      buffer_(kBufferBytes),
      size_(size),
      max_bytes_(max_bytes) {}

RotatingFile::~RotatingFile() { flush(); }

Expected<RotatingFile, std::string> RotatingFile::open(std::filesystem::path path,
                                                       std::uint64_t max_bytes,
                                                       NoReplaceRename rename) {
    if (path.has_parent_path()) {
        if (auto dir = make_trusted_dir(path.parent_path(), kLogDirMode); !dir) {
            return Unexpected(std::move(dir).error());
        }
    }
    auto fd = open_append(path);
    if (!fd) return Unexpected(fd.error());
    struct stat st {};
    const std::uint64_t size =
        ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return RotatingFile(std::move(path), std::move(*fd), size, max_bytes, rename);
}

bool RotatingFile::write_through(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RotatingFile::flush() {
    if (used_ == 0 || !fd_) return;
    (void)write_through({buffer_.data(), used_});
    used_ = 0;
}

bool RotatingFile::rotate() {
    if (used_ > 0) {
        const bool ok = write_through({buffer_.data(), used_});
        used_ = 0;
        if (!ok) return false;
    }
    // A file that could not be moved aside is written on: the next line tries again.
    if (move_aside()) prune();
    auto fd = open_append(path_);
    if (!fd) {
        fd_.reset();
        return false;
    }
    fd_ = std::move(*fd);
    size_ = 0;
    return true;
}

bool RotatingFile::move_aside() {
    // Two rotations within one second must not overwrite the first copy: later ones get
    // a suffix one above the highest already present (pruning may have removed lower
    // ones), zero-padded so that name order stays age order within the second.
    const std::string base = path_.string() + "." + local_file_stamp();
    const std::string base_name = std::filesystem::path(base).filename().string();
    const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    unsigned next = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == base_name) {
            next = std::max(next, 1U);
        } else if (name.size() == base_name.size() + 7 && name.starts_with(base_name + ".")) {
            next = std::max(next, static_cast<unsigned>(std::strtoul(name.c_str() + base_name.size() + 1, nullptr, 10)) + 1);
        }
    }
    for (unsigned n = next; n < 1'000'000; ++n) {
        const std::string target = n == 0 ? base : fmt::format("{}.{:06}", base, n);
        int rc = rename_(path_.c_str(), target.c_str());
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = checked_rename(path_.c_str(), target.c_str());
        if (rc == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

void RotatingFile::prune() const {
    // Newest copies by modification time, not by name: names are local time, which
    // repeats an hour when the clock falls back. The name breaks ties within the
    // filesystem's time granularity, where the suffixes keep name order.
    struct Copy {
        std::filesystem::file_time_type mtime;
        std::filesystem::path path;
    };
    const std::string live = path_.filename().string();
    const auto dir = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::vector<Copy> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= live.size() || !name.starts_with(live)) continue;
        std::error_code time_ec;
        auto mtime = entry.last_write_time(time_ec);
        if (time_ec) mtime = std::filesystem::file_time_type::min();  // gone, or unreadable: oldest
        copies.push_back({mtime, entry.path()});
    }
    if (copies.size() <= kKeptCopies) return;
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path > b.path;
    });
    for (std::size_t i = kKeptCopies; i < copies.size(); ++i) std::filesystem::remove(copies[i].path, ec);
}

bool RotatingFile::write(std::string_view line) {
    if (size_ >= max_bytes_ || !fd_) {
        if (!rotate()) return false;
    }
    size_ += line.size();
    if (line.size() >= kBufferBytes) {
        flush();
        return write_through(line);
    }
    if (line.size() > kBufferBytes - used_) flush();
    std::copy(line.begin(), line.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ += line.size();
    return true;
}

}  // namespace tarvo::logger
