#include "logger/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "logger/logger.h"
#include "logger/security_log.h"
#include "util/safe_file.h"

namespace tarvo::logger {
namespace {

bool is_candidate(const std::filesystem::path& path) {
    return path.extension() == ".log" || path.string().find(".log.") != std::string::npos;
}

// Files a writer holds open: the security logs, and the diagnostic file of the day. A
// pass running just after the writer opened one would otherwise unlink it from under
// the writer, and every line written to it afterwards would be lost.
bool is_live(const std::string& name, const std::string& todays_file) {
    return name == todays_file ||
           std::find(kSecurityLogNames.begin(), kSecurityLogNames.end(), name) != kSecurityLogNames.end();
}

}  // namespace

std::optional<RetentionResult> retention_pass(const std::filesystem::path& dir,
                                              std::chrono::system_clock::time_point now) {
    const auto cutoff = now - kRetention;
    // Names in a directory someone else controls may stand for anyone's files.
    if (auto trusted = trusted_dir(dir); !trusted) {
        std::fprintf(stderr, "[TARVO] Log cleanup skipped: %s\n", trusted.error().c_str());
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        std::fprintf(stderr, "[TARVO] Log cleanup: cannot read dir %s: %s\n", dir.c_str(),
                     ec.message().c_str());
        return std::nullopt;
    }
    const std::string todays_file = "tarvo.log." + utc_date(now);
    RetentionResult result;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto path = dir / it->path().filename();
        if (!is_candidate(path) || is_live(path.filename().string(), todays_file)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime >= cutoff) continue;
        // unlink, not remove: a directory that happens to match is never deleted.
        if (::unlink(path.c_str()) != 0) continue;
        ++result.files;
        result.freed_bytes += static_cast<std::uint64_t>(st.st_size);
        debug("tarvo::logger", "Removed expired log file", {{"path", path.string()}});
    }
    info("tarvo::logger", "Log cleanup complete",
         {{"files", result.files},
          {"freed", fmt::format("{:.1f} MB", static_cast<double>(result.freed_bytes) / 1e6)}});
    return result;
}

}  // namespace tarvo::logger
