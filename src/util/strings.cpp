/*
 * Text helpers for terminal output and input checks. display_width decodes UTF-8 loosely and looks
 * each code point up in tables of wide and zero-width ranges; pad_right pads with spaces to a
 * column count it measures. sequence_length is the strict decoder behind is_valid_utf8 and
 * to_valid_utf8, refusing overlong forms, surrogates and code points past U+10FFFF. to_lower,
 * repeat and errno_text stand alone.
 */
#include "util/strings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>

namespace tarvo {

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

namespace {

struct Range {
    char32_t first, last;
};

// Characters a terminal draws two columns wide: East Asian wide and fullwidth ranges and
// the emoji that default to emoji presentation.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},
    {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x3FFFD},
};

// Characters that take no column of their own: combining marks, zero-width spaces and
// joiners, variation selectors.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
};

// A linear scan: c matches any range that holds it, so the tables need no order.
bool in(const Range* begin, const Range* end, char32_t c) {
    return std::any_of(begin, end, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

}  // namespace

// Decoding is loose: the lead byte sets the length and continuation bytes are not checked, so
// invalid text still gets a width.
std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    std::size_t last_width = 0;  // of the previous character
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c0 = static_cast<unsigned char>(utf8[i]);
        std::size_t len = 1;
        char32_t cp = c0;
        // A stray continuation byte (0x80 to 0xBF) stays a one-byte character, is in neither
        // table, and counts 1.
        if (c0 >= 0xF0) {
            len = 4;
            cp = c0 & 0x07U;
        } else if (c0 >= 0xE0) {
            len = 3;
            cp = c0 & 0x0FU;
        } else if (c0 >= 0xC0) {
            len = 2;
            cp = c0 & 0x1FU;
        }
        // A sequence cut short by the end of the text is decoded from the bytes that are there.
        if (i + len > utf8.size()) len = utf8.size() - i;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6U) | (static_cast<unsigned char>(utf8[i + k]) & 0x3FU);
        i += len;
        // A narrow symbol followed by U+FE0F counts 2 columns in all: 1 for the symbol and 1 added
        // here.
        if (cp == 0xFE0F && last_width == 1) {
            // Emoji presentation asked of a narrow symbol (a warning sign, a snowflake).
            width += 1;
            // Setting 2 means a second U+FE0F right after is not widened again; it falls through
            // to kZero and adds 0.
            last_width = 2;
            continue;
        }
        const std::size_t w = in(std::begin(kZero), std::end(kZero), cp) ? 0
                              : in(std::begin(kWide), std::end(kWide), cp) ? 2
                                                                           : 1;
        width += w;
        // Zero-width characters leave last_width alone, so a selector after a combining mark still
        // refers to the base character.
        if (w > 0) last_width = w;
    }
    return width;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // All n copies fit the reserved capacity, so the appends below do not reallocate.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t w = display_width(text);
    // Columns, not bytes: two CJK characters (6 bytes, 4 columns) padded to 6 get two spaces; text
    // already wider is left uncut.
    if (w < width) out.append(width - w, ' ');
    return out;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace tarvo

namespace tarvo {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    // The lead byte's pattern gives the length; its low bits start the code point.
    const auto c = static_cast<unsigned char>(s[i]);
    // An ASCII byte is a sequence by itself.
    if (c < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0U) == 0xC0U) {
        len = 2;
        cp = c & 0x1FU;
    } else if ((c & 0xF0U) == 0xE0U) {
        len = 3;
        cp = c & 0x0FU;
    } else if ((c & 0xF8U) == 0xF0U) {
        len = 4;
        cp = c & 0x07U;
    } else {
        // A continuation byte, or 0xF8 to 0xFF, cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of s is not valid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0U) != 0x80U) return 0;
        cp = (cp << 6U) | (cc & 0x3FU);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the 2-byte minimum 0x80), anything past
    // U+10FFFF, and the surrogates U+D800 to U+DFFF.
    const std::uint32_t min = len == 2 ? 0x80U : len == 3 ? 0x800U : 0x10000U;
    if (cp < min || cp > 0x10FFFFU || (cp >= 0xD800U && cp <= 0xDFFFU)) return 0;
    return len;
}

}  // namespace

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = sequence_length(s, i);
        if (len == 0) {
            // Replacement is byte by byte, then scanning resumes at the next byte: a truncated
            // "\xE2\x82" gives two U+FFFD.
            out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Stops at the first byte that starts no valid sequence; empty text is valid.
        const std::size_t len = sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace tarvo
