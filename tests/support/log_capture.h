#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/temp_dir.h"

namespace tarvo::test {

// Installs the diagnostic log for one test, its terminal lines going to a file that
// the test reads back, its log files to a directory of its own.
class LogCapture {
public:
    explicit LogCapture(const char* filter = "debug") {
        terminal_ = std::fopen((dir_ / "terminal.txt").c_str(), "w+");
        logger::Options o;
        o.log_dir = dir_ / "logs";
        o.filter_env = filter;
        o.colour = false;
        o.terminal = terminal_;
        guard_.emplace(std::move(logger::setup(o).value()));
    }
    ~LogCapture() {
        guard_.reset();
        std::fclose(terminal_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far.
    std::string text() const {
        logger::flush();  // the terminal is written by the logger's own thread
        return read_file(dir_ / "terminal.txt");
    }
    // What was logged since the previous call.
    std::string take() {
        std::string all = text();
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    // The events of the diagnostic log files so far, oldest day first, one JSON object each.
    std::vector<nlohmann::json> file_events() const {
        logger::flush();
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        std::vector<nlohmann::json> events;
        for (const auto& file : files) {
            const std::string text = read_file(file);
            for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
                 start = end + 1, end = text.find('\n', start)) {
                events.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            }
        }
        return events;
    }

private:
    TempDir dir_;
    std::FILE* terminal_ = nullptr;
    std::optional<logger::Guard> guard_;
    std::size_t seen_ = 0;
};

}  // namespace tarvo::test
