/*
 * Opens libpcap handles on live devices and capture files, checks their link type against the
 * available decoders, installs BPF filters and turns each failure into a CaptureError with a
 * message for the operator. open_live and open_offline both pick the decoder before applying the
 * filter, so a handle whose link type has no decoder is refused before any filter is compiled.
 * probe_link_type activates a short-lived handle only to read its link type. Each handle is held
 * by a unique_ptr with pcap_close, so every early return closes what was opened.
 */
#include "capture/pcap_handle.h"

#include <stdio_ext.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "capture/decode.h"
#include "logger/logger.h"

namespace tarvo::capture {
namespace {

constexpr std::string_view kTarget = "tarvo::capture::linux";

using Program = std::unique_ptr<bpf_program, decltype(&pcap_freecode)>;

// The refusal of a handle whose link type has no decoder; `source` names the device or file.
CaptureError unsupported_link_type(pcap_t* handle, std::string_view source) {
    // pcap_datalink_val_to_name can return null for a link type it has no name for, hence the
    // "unnamed" fallback below.
    const int link_type = pcap_datalink(handle);
    const char* name = pcap_datalink_val_to_name(link_type);
    return CaptureError::unsupported_link_type(
        fmt::format("{} has link type {} ({}); Tarvo captures on {}", source,
                    name != nullptr ? name : "unnamed", link_type, kSupportedLinkTypes));
}

}  // namespace

// PcapError breaks out of the switch, so the trailing return also covers any value outside the
// listed enumerators.
std::string CaptureError::message() const {
    switch (kind) {
        case Kind::InterfaceNotFound: return fmt::format("Network interface '{}' not found", text);
        case Kind::PermissionDenied: return fmt::format("Permission denied: {}", text);
        case Kind::InvalidFilter: return fmt::format("Invalid BPF filter: {}", text);
        case Kind::AlreadyStarted: return "Capture already started";
        case Kind::NotStarted: return "Capture not started";
        case Kind::UnsupportedLinkType: return fmt::format("Unsupported link type: {}", text);
        case Kind::PcapError: break;
    }
    return fmt::format("PCAP error: {}", text);
}

int buffer_bytes(std::uint64_t buffer_size_mb) {
    // 64 MiB gives 67,108,864 bytes; 2047 MiB still fits in an int, but 2048 MiB would be 2^31,
    // one past the largest int, so from 2048 up the result is clamped to 2,147,483,647.
    if (buffer_size_mb < 2048) return static_cast<int>(buffer_size_mb * 1'048'576ULL);
    return 2'147'483'647;
}

Expected<Ok, CaptureError> apply_filter(pcap_t* handle, const std::string& filter) {
    bpf_program raw{};
    // On failure the program is not wrapped, so nothing is handed to pcap_freecode; libpcap's
    // error text for the handle becomes the InvalidFilter message.
    if (pcap_compile(handle, &raw, filter.c_str(), 1, 0) != 0) {
        return Unexpected(CaptureError::invalid_filter(pcap_geterr(handle)));
    }
    // Wrapping only after a successful compile frees the compiled instructions on every path out,
    // whether or not pcap_setfilter succeeds.
    const Program program(&raw, &pcap_freecode);
    if (pcap_setfilter(handle, program.get()) != 0) {
        return Unexpected(CaptureError::invalid_filter(pcap_geterr(handle)));
    }
    return Ok{};
}

Expected<PcapHandle, CaptureError> PcapHandle::open_live(const std::string& device,
                                                         const CaptureSettings& s) {
    // c_str would end the name at an embedded NUL and so open a different device than the one
    // asked for, so such names are refused up front.
    if (device.find('\0') != std::string::npos) {
        return Unexpected(CaptureError::pcap("interface name contains a NUL byte"));
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // pcap_create only allocates the handle; the settings below must be applied before
    // pcap_activate, since they cannot be set on an activated handle.
    Owned p{pcap_create(device.c_str(), errbuf), &pcap_close};
    if (!p) return Unexpected(CaptureError::pcap(errbuf));
    // The && chain stops at the first setter that fails, and pcap_geterr then returns that
    // setter's error text.
    const bool configured =
        pcap_set_timeout(p.get(), static_cast<int>(static_cast<std::uint32_t>(s.timeout_ms))) == 0 &&
        pcap_set_promisc(p.get(), s.promiscuous ? 1 : 0) == 0 &&
        pcap_set_snaplen(p.get(), static_cast<int>(s.snaplen)) == 0 &&
        pcap_set_buffer_size(p.get(), buffer_bytes(s.buffer_size_mb)) == 0;
    if (!configured) return Unexpected(CaptureError::pcap(pcap_geterr(p.get())));
    // rc > 0 is only a warning (promiscuous mode refused, ...): the handle is live.
    const int rc = pcap_activate(p.get());
    if (rc < 0) {
        const std::string text = pcap_geterr(p.get());
        // Permission failures are recognised both by libpcap's text and by the code, and answered
        // with a hint instead of the raw text.
        if (text.find("permission") != std::string::npos ||
            text.find("Operation not permitted") != std::string::npos ||
            rc == PCAP_ERROR_PERM_DENIED) {
            return Unexpected(
                CaptureError::permission_denied("Run as root (or grant CAP_NET_RAW) for packet capture"));
        }
        // Some activation errors leave the text empty; name the code instead.
        return Unexpected(CaptureError::pcap(text.empty() ? pcap_statustostr(rc) : text));
    }
    // decoder_for returns null for link types no decoder handles; p still owns the handle, so it
    // is closed on this and every later early return.
    const Decoder decoder = decoder_for(pcap_datalink(p.get()));
    if (decoder == nullptr) {
        return Unexpected(unsupported_link_type(p.get(), fmt::format("Interface '{}'", device)));
    }
    if (s.filter) {
        if (auto ok = apply_filter(p.get(), *s.filter); !ok) return Unexpected(ok.error());
        logger::debug(kTarget, fmt::format("Applied BPF filter: {}", *s.filter));
    }
    // false marks the handle as live rather than read from a file.
    return PcapHandle{std::move(p), false, decoder};
}

Expected<int, CaptureError> probe_link_type(const std::string& device) {
    if (device.find('\0') != std::string::npos) {
        return Unexpected(CaptureError::pcap("interface name contains a NUL byte"));
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> p{pcap_create(device.c_str(), errbuf),
                                                           &pcap_close};
    if (!p) return Unexpected(CaptureError::pcap(errbuf));
    // Nothing is read from it: a small snapshot keeps the ring the kernel maps small.
    (void)pcap_set_snaplen(p.get(), 128);
    // Only the link type is wanted; p closes the handle when it goes out of scope, on both paths.
    if (pcap_activate(p.get()) < 0) return Unexpected(CaptureError::pcap(pcap_geterr(p.get())));
    return pcap_datalink(p.get());
}

Expected<PcapHandle, CaptureError> PcapHandle::open_offline(
    const std::filesystem::path& file, const std::optional<std::string>& filter) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    // The stream is ours to open, so that it can go without stdio's lock (one reader at a
    // time: the loop's thread or the capture thread) and with a larger buffer; every record
    // costs two freads, each of which would otherwise lock and unlock the stream.
    FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) {
        const int error = errno;
        return Unexpected(CaptureError::pcap(fmt::format("{}: {}", file.string(), std::strerror(error))));
    }
    (void)__fsetlocking(stream, FSETLOCKING_BYCALLER);
    auto buffer = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
    // setvbuf is called before any I/O on the stream, as it must be; if it refuses, the stream
    // keeps its default buffer and ours is freed at once, so the handle carries none.
    if (std::setvbuf(stream, buffer.get(), _IOFBF, kFileBufferBytes) != 0) buffer.reset();
    // On success pcap_fopen_offline takes the stream, and pcap_close will close it.
    Owned p{pcap_fopen_offline(stream, errbuf), &pcap_close};
    if (!p) {
        std::fclose(stream);  // still the caller's on failure
        return Unexpected(CaptureError::pcap(errbuf));
    }
    // On this and the filter failure below, p is destroyed before buffer (locals end in reverse
    // order), so the stream is closed while its buffer still exists.
    const Decoder decoder = decoder_for(pcap_datalink(p.get()));
    if (decoder == nullptr) {
        return Unexpected(
            unsupported_link_type(p.get(), fmt::format("Capture file '{}'", file.string())));
    }
    if (filter) {
        if (auto ok = apply_filter(p.get(), *filter); !ok) return Unexpected(ok.error());
    }
    // The buffer moves into the handle, whose member order keeps it alive until the stream is
    // closed.
    return PcapHandle{std::move(p), true, decoder, std::move(buffer)};
}

}  // namespace tarvo::capture
