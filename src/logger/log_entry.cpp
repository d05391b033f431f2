/*
 * Names security levels and fills the ring entries. cut_chars counts UTF-8 code points by their
 * lead bytes and returns a prefix of the text itself. make builds a fresh entry through assign,
 * which copies every field and bounds process to 32 characters and, except for Normal entries,
 * detail to 64.
 */
#include "logger/log_entry.h"

namespace tarvo::logger {

std::string_view describe(LogLevel level) {
    switch (level) {
        case LogLevel::Block: return "block";
        case LogLevel::Alert: return "alert";
        case LogLevel::Normal: return "normal";
        case LogLevel::Threat: return "threat";
        case LogLevel::Error: return "error";
    }
    // A value outside the five listed levels still gets a name, "error".
    return "error";
}

std::string_view cut_chars(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;  // never more characters than bytes
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only bytes that start a character are counted; on reaching the (n+1)th, the text is cut
        // before it. For "héllo" with n 2, é fills bytes 1 and 2, and at byte 3 the count is
        // already 2, so "hé" is returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
            if (chars == n) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

LogEntry LogEntry::make(std::string_view time, LogLevel level, std::string_view src_ip,
                        std::string_view dst_ip, std::uint16_t src_port, std::uint16_t dst_port,
                        std::string_view proto, std::string_view process, std::string_view detail) {
    LogEntry e;
    e.assign(time, level, src_ip, dst_ip, src_port, dst_port, proto, process, detail);
    return e;
}

void LogEntry::assign(std::string_view time_text, LogLevel entry_level, std::string_view src,
                      std::string_view dst, std::uint16_t sport, std::uint16_t dport,
                      std::string_view protocol, std::string_view process_name,
                      std::string_view detail_text) {
    time.assign(time_text);
    level = entry_level;
    src_ip.assign(src);
    dst_ip.assign(dst);
    src_port = sport;
    dst_port = dport;
    proto.assign(protocol);
    process.assign(cut_chars(process_name, 32));
    // A Normal entry keeps its whole detail text; every other level is cut to 64 characters.
    detail.assign(entry_level == LogLevel::Normal ? detail_text : cut_chars(detail_text, 64));
}

}  // namespace tarvo::logger
