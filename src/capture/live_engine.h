#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/decode.h"
#include "capture/devices.h"
#include "capture/engine.h"
#include "capture/frame_ring.h"
#include "capture/pcap_handle.h"

namespace tarvo::capture {

inline constexpr std::size_t kCaptureQueueFrames = 4096;
// How long stop waits for the capture thread to end before leaving it behind.
inline constexpr auto kThreadStopLimit = std::chrono::milliseconds(1500);

// The libpcap engine: a `tarvo-capture` thread reads and decodes frames and queues each
// frame's record in a bounded ring (waiting while it is full); next_packet takes them on the
// loop side.
// start, stop and next_packet are called from the main task; stop (or the destructor)
// joins the thread.
// How far a 32-bit counter of libpcap moved from `before` to `now`, across one wrap.
constexpr std::uint64_t wrapped_delta(std::uint32_t before, std::uint32_t now) noexcept {
    return static_cast<std::uint32_t>(now - before);
}

class LinuxCaptureEngine final : public CaptureEngine {
public:
    // Resolves the interface as start will; logs "Initialising Linux capture on: {}".
    static Expected<std::unique_ptr<LinuxCaptureEngine>, CaptureError> create(
        CaptureSettings settings, DeviceLister lister = list_devices);
    // Reads a capture file through the same thread and ring instead of a live device.
    static std::unique_ptr<LinuxCaptureEngine> replay(std::filesystem::path file,
                                                      std::optional<std::string> filter = {});

    ~LinuxCaptureEngine() override;
    LinuxCaptureEngine(const LinuxCaptureEngine&) = delete;
    LinuxCaptureEngine& operator=(const LinuxCaptureEngine&) = delete;

    Expected<Ok, CaptureError> start() override;
    Expected<Ok, CaptureError> stop() override;
    Poll next_packet(PacketInfo& out) override;
    DecodeFailureTotals decode_failures() const override { return failures_.totals(); }

    // Refreshed by the capture thread about once a second and as it ends.
    CaptureCounters counters() const override;

    bool running() const noexcept;
    // A replay whose file is read to the end and whose ring is drained.
    bool exhausted() const noexcept;

    struct Shared;  // ring and flags, shared with the capture thread
    struct Figures;  // the kernel's counters, outliving the capture thread

private:
    LinuxCaptureEngine(CaptureSettings settings, DeviceLister lister,
                       std::optional<std::filesystem::path> replay_file);

    CaptureSettings settings_;
    DeviceLister lister_;
    std::optional<std::filesystem::path> replay_file_;
    // Stops the capture thread and waits up to kThreadStopLimit for it to end.
    void end_thread();

    std::shared_ptr<Figures> figures_;
    std::shared_ptr<Shared> shared_;  // present while started
    std::thread thread_;
    DecodeFailureCounts failures_;
};

}  // namespace tarvo::capture
