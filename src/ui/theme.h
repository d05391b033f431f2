#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

namespace tarvo::ui {

// The colours of one theme (ANSI sequences) and what its banner calls the threat level.
struct ThemePalette {
    std::string_view primary;
    std::string_view secondary;
    std::string_view accent;
    std::string_view dim;
    std::string_view threat_label;
    std::string_view name;          // as the chooser lists it
    std::string_view confirmation;  // "Cyan/Blue" in "  -> Cyan/Blue selected"
};

inline constexpr int kThemeCount = 7;
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";

// Theme 1 to 7; any other number gives theme 1.
const ThemePalette& theme(int number);

// The theme a reply to the chooser's prompt selects: "2" to "7" after trimming, else 1.
int parse_theme_choice(std::string_view reply);

// The chooser's box and prompt, as printed before waiting.
std::string chooser_text();

// Offers the themes on `out` and waits for one line on `in_fd` until `wait` has passed;
// returns the theme chosen (1 on time-out, end of input or a read error). The wait is a
// poll(2) on the descriptor, so nothing is left reading standard input afterwards.
int choose_theme(int in_fd, std::FILE* out, std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace tarvo::ui
