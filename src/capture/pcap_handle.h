#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/decode.h"
#include "capture/engine.h"
#include "util/expected.h"

namespace tarvo::capture {

struct CaptureSettings {
    std::string interface;
    std::optional<std::string> filter;
    std::uint64_t buffer_size_mb = 64;
    std::uint64_t timeout_ms = 10;
    std::uint32_t snaplen = 65535;
    bool promiscuous = true;
};

// Kernel buffer size: MiB below 2048, else the largest int libpcap accepts.
int buffer_bytes(std::uint64_t buffer_size_mb);

// Owns one libpcap handle.
class PcapHandle {
public:
    // Creates, configures and activates a live handle on `device`, picks the decoder of
    // its link type (UnsupportedLinkType for any other), then installs the filter. Nothing
    // stays open on failure.
    static Expected<PcapHandle, CaptureError> open_live(const std::string& device,
                                                        const CaptureSettings& s);
    // A capture file read as if it were live (tests and the replay benchmark); its link
    // type is checked as open_live checks the device's. The handle must then be read by one
    // thread at a time: its stream takes no lock.
    static Expected<PcapHandle, CaptureError> open_offline(const std::filesystem::path& file,
                                                           const std::optional<std::string>& filter);
    // The stream buffer of a file opened by open_offline: libpcap reads every record as two
    // small freads, and each refill of the default 4 KiB is a read(2) for about six frames.
    static constexpr std::size_t kFileBufferBytes = 64 * 1024;

    pcap_t* get() const noexcept { return handle_.get(); }
    bool offline() const noexcept { return offline_; }
    // The decoder of the handle's link type, chosen once at open.
    Decoder decoder() const noexcept { return decoder_; }

private:
    using Owned = std::unique_ptr<pcap_t, decltype(&pcap_close)>;
    PcapHandle(Owned h, bool offline, Decoder d, std::unique_ptr<char[]> buffer = nullptr) noexcept
        : buffer_(std::move(buffer)), handle_(std::move(h)), offline_(offline), decoder_(d) {}
    // The file stream's buffer: declared first, so that it outlives the handle closing the stream.
    std::unique_ptr<char[]> buffer_;
    Owned handle_;
    bool offline_ = false;
    Decoder decoder_;
};

// The link type `device` captures on, read from a briefly activated handle (root).
Expected<int, CaptureError> probe_link_type(const std::string& device);

// Compiles and installs `filter` on `handle`; InvalidFilter with libpcap's text.
Expected<Ok, CaptureError> apply_filter(pcap_t* handle, const std::string& filter);

}  // namespace tarvo::capture
