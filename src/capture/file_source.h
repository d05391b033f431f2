#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/engine.h"
#include "capture/pcap_handle.h"

namespace tarvo::capture {

// Reads a capture file straight into the packet loop: no thread, no queue, no copy.
// Used by tests and the replay benchmark.
class PcapFileSource final : public CaptureEngine {
public:
    static Expected<std::unique_ptr<PcapFileSource>, CaptureError> open(
        const std::filesystem::path& file, const std::optional<std::string>& filter = {});

    Expected<Ok, CaptureError> start() override;
    Expected<Ok, CaptureError> stop() override;
    Poll next_packet(PacketInfo& out) override;
    DecodeFailureTotals decode_failures() const override { return failures_.totals(); }

    bool exhausted() const noexcept { return exhausted_; }

private:
    explicit PcapFileSource(PcapHandle handle)
        : handle_(std::move(handle)), decoder_(handle_.decoder()) {}
    PcapHandle handle_;
    Decoder decoder_;
    bool running_ = false;
    bool exhausted_ = false;
    DecodeFailureCounts failures_;
};

}  // namespace tarvo::capture
