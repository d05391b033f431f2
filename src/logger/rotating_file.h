#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/unique_fd.h"

namespace tarvo::logger {

// Modes of the log directory and of the files in it: operators of the group read them,
// nobody else does.
inline constexpr unsigned kLogDirMode = 0750;
inline constexpr unsigned kLogFileMode = 0640;

// Renames `from` to `to` unless `to` exists: 0, or -1 with errno (EEXIST when it exists).
using NoReplaceRename = int (*)(const char* from, const char* to);
// renameat2(RENAME_NOREPLACE). Some filesystems refuse the flag with EINVAL.
int rename_noreplace(const char* from, const char* to);

// A log file that moves itself aside once it has reached max_bytes: the copy is named
// "<file>.<YYYYmmdd-HHMMSS>" (a ".NNNNNN" suffix when that name exists) and only the
// five newest copies by modification time are kept. Owned by the writer thread.
class RotatingFile {
public:
    static constexpr std::size_t kBufferBytes = 65'536;
    static constexpr std::size_t kKeptCopies = 5;

    // `rename` moves the file aside; where it answers EINVAL or ENOSYS, a rename after
    // checking that the copy's name is free takes its place.
    static Expected<RotatingFile, std::string> open(std::filesystem::path path,
                                                    std::uint64_t max_bytes,
                                                    NoReplaceRename rename = &rename_noreplace);
    RotatingFile(RotatingFile&&) noexcept = default;
    RotatingFile& operator=(RotatingFile&&) noexcept = default;
    ~RotatingFile();

    // Appends `line`, rotating first when the file is full; false when it was lost.
    bool write(std::string_view line);
    void flush();

    std::uint64_t size() const noexcept { return size_; }

private:
    RotatingFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size, std::uint64_t max_bytes,
                 NoReplaceRename rename);
    bool rotate();
    bool move_aside();
    void prune() const;
    bool write_through(std::string_view data);

    std::filesystem::path path_;
    NoReplaceRename rename_;
    UniqueFd fd_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t max_bytes_ = 0;
};

}  // namespace tarvo::logger
