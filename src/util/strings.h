#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

std::string to_lower(std::string_view s);

// Columns a terminal gives UTF-8 text: two for wide characters (CJK, emoji, a symbol
// asked for in emoji presentation), none for combining marks and variation selectors,
// one for everything else. Escape sequences are not understood: measure plain text.
std::size_t display_width(std::string_view utf8);

// `s` written `n` times.
std::string repeat(std::string_view s, std::size_t n);

// `text` followed by spaces up to `width` display columns (nothing is cut).
std::string pad_right(std::string_view text, std::size_t width);

// The system's error text for errno `err`, without the thread-unsafe strerror.
std::string errno_text(int err);

}  // namespace tarvo

namespace tarvo {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace tarvo
