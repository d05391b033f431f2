#include "capture/live_engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "capture/decode.h"
#include "logger/logger.h"
#include "util/unique_fd.h"

namespace tarvo::capture {

// Lives as long as its last user, the engine or the capture thread: a thread that outlives
// stop's wait still has its handle, and stop can break the thread's read at any time.
struct LinuxCaptureEngine::Figures {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> kernel_drops{0};
    std::atomic<std::uint64_t> interface_drops{0};
};

struct LinuxCaptureEngine::Shared {
    Shared(PcapHandle h, std::size_t slots, std::size_t arena, std::shared_ptr<Figures> f)
        : handle(std::move(h)), ring(slots, arena), figures(std::move(f)) {}
    PcapHandle handle;
    FrameRing ring;
    std::shared_ptr<Figures> figures;
    std::atomic<bool> running{false};
    // Readable once the thread must end: it wakes a thread that waits for a frame at once.
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::mutex mutex;
    std::condition_variable ended;
    bool thread_ended = false;  // guarded by mutex
};

namespace {

constexpr std::string_view kTarget = "tarvo::capture::linux";

// What the capture thread queues for each frame: the frame decoded where libpcap hands it
// over, so the loop's thread neither copies nor decodes frames, and a slot carries
// 64 bytes instead of the whole frame. An undecodable frame is queued too, in order and
// with its reason, so the loop still sees it as taken and counts it.
struct Record {
    PacketInfo packet;
    DecodeFailure failure = DecodeFailure::None;
};
static_assert(std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>);
constexpr std::size_t kArenaBytes = kCaptureQueueFrames * sizeof(Record);

// Pushes one record, waiting while the ring is full. false: the consumer is gone.
bool push_waiting(LinuxCaptureEngine::Shared& s, const Record& record) {
    const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(&record),
                                              sizeof record);
    for (;;) {
        switch (s.ring.try_push(frame)) {
            case FrameRing::Push::Ok: return true;
            case FrameRing::Push::Closed: return false;
            case FrameRing::Push::Full: break;
        }
        if (!s.running.load(std::memory_order_relaxed)) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Adds libpcap's cumulative 32-bit counters to 64-bit totals. Capture thread only.
class FigureReader {
public:
    explicit FigureReader(LinuxCaptureEngine::Figures& out) : out_(out) {}

    void read(pcap_t* pcap) {
        pcap_stat now{};
        if (pcap_stats(pcap, &now) != 0) return;  // a capture file has none
        add(out_.received, last_.ps_recv, now.ps_recv);
        add(out_.kernel_drops, last_.ps_drop, now.ps_drop);
        add(out_.interface_drops, last_.ps_ifdrop, now.ps_ifdrop);
        last_ = now;
    }
    // Reads at most once a second; asks the clock only every 4,096 frames or when no frame
    // is ready, so the clock costs the capture path nothing per frame.
    void maybe_read(pcap_t* pcap, bool idle) {
        if (++frames_ < kFramesPerCheck && !idle) return;
        frames_ = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::seconds(1);
        read(pcap);
    }

private:
    static constexpr std::uint32_t kFramesPerCheck = 4096;
    static void add(std::atomic<std::uint64_t>& total, u_int before, u_int now) {
        total.fetch_add(wrapped_delta(before, now), std::memory_order_relaxed);
    }

    LinuxCaptureEngine::Figures& out_;
    pcap_stat last_{};
    std::uint32_t frames_ = 0;
    std::chrono::steady_clock::time_point next_{};
};

// How long a live read waits for a frame before the thread looks at its figures again;
// stop wakes it sooner.
constexpr int kIdleWaitMs = 100;

// A live handle is read without blocking, and the thread waits for the next frame itself
// with a time-out: a blocking read on a ring whose blocks retire only once they hold a
// frame would sleep in the kernel for as long as the link is quiet, and the kernel's
// counts would go unread. -1: wait by sleeping instead.
int make_nonblocking(pcap_t* pcap) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(pcap, 1, errbuf) != 0) {
        logger::debug(kTarget, fmt::format("Capture stays blocking: {}", errbuf));
        return -1;
    }
    return pcap_get_selectable_fd(pcap);
}

// Waits for a frame on `fd`, or for `wake`; without a descriptor to wait on, sleeps.
void wait_for_frame(int fd, int wake) {
    if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
        return;
    }
    std::array<pollfd, 2> p = {{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
    (void)::poll(p.data(), wake < 0 ? 1 : 2, kIdleWaitMs);
}

void capture_thread(std::shared_ptr<LinuxCaptureEngine::Shared> shared) {
    pthread_setname_np(pthread_self(), "tarvo-capture");
    logger::info(kTarget, "Capture thread started");
    pcap_t* const pcap = shared->handle.get();
    const bool live = !shared->handle.offline();
    const int wait_fd = live ? make_nonblocking(pcap) : -1;
    FigureReader figures(*shared->figures);
    const Decoder decode = shared->handle.decoder();
    Record record;
    while (shared->running.load(std::memory_order_relaxed)) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int rc = pcap_next_ex(pcap, &header, &data);
        figures.maybe_read(pcap, rc != 1);
        if (rc == 1) {
            record.failure = decode({data, header->caplen}, record.packet);
            if (!push_waiting(*shared, record)) {
                logger::warn(kTarget, "Capture channel closed; stopping thread");
                break;
            }
        } else if (rc == 0) {
            if (live) wait_for_frame(wait_fd, shared->wake.get());  // nothing ready yet
            continue;
        } else if (rc == PCAP_ERROR_BREAK) {
            if (shared->handle.offline()) break;  // end of the capture file
            continue;  // stop broke the read; the running flag is clear
        } else {
            if (logger::enabled(logger::Level::Debug, kTarget)) {
                logger::debug(kTarget, fmt::format("Capture read error: {}", pcap_geterr(pcap)));
            }
            // A persistent error (interface gone) must not spin a core.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    figures.read(pcap);
    logger::info(kTarget, "Capture thread exiting");
    shared->ring.finish();
    const std::lock_guard lock(shared->mutex);
    shared->thread_ended = true;
    shared->ended.notify_all();
}

}  // namespace

LinuxCaptureEngine::LinuxCaptureEngine(CaptureSettings settings, DeviceLister lister,
                                       std::optional<std::filesystem::path> replay_file)
    : settings_(std::move(settings)),
      lister_(std::move(lister)),
      replay_file_(std::move(replay_file)),
      figures_(std::make_shared<Figures>()) {}

LinuxCaptureEngine::~LinuxCaptureEngine() {
    if (shared_) end_thread();
}

void LinuxCaptureEngine::end_thread() {
    shared_->running.store(false);
    // Closing the ring releases a capture thread that waits for room, the wake descriptor
    // one that waits for a frame, and breaking the read ends a read.
    shared_->ring.close();
    if (shared_->wake) {
        const std::uint64_t one = 1;
        (void)!::write(shared_->wake.get(), &one, sizeof one);
    }
    pcap_breakloop(shared_->handle.get());
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        ended = shared_->ended.wait_for(lock, kThreadStopLimit, [&] { return shared_->thread_ended; });
    }
    // A thread stuck in libpcap is left to end with the process; its Shared keeps the
    // handle open for it.
    if (ended) {
        thread_.join();
    } else {
        logger::warn(kTarget, "Capture thread did not stop in time");
        thread_.detach();
    }
    shared_.reset();
}

Expected<std::unique_ptr<LinuxCaptureEngine>, CaptureError> LinuxCaptureEngine::create(
    CaptureSettings settings, DeviceLister lister) {
    auto device = resolve_interface(settings.interface, lister);
    if (!device) return Unexpected(device.error());
    logger::info(kTarget, fmt::format("Initialising Linux capture on: {}", *device));
    return std::unique_ptr<LinuxCaptureEngine>(
        new LinuxCaptureEngine(std::move(settings), std::move(lister), std::nullopt));
}

std::unique_ptr<LinuxCaptureEngine> LinuxCaptureEngine::replay(std::filesystem::path file,
                                                               std::optional<std::string> filter) {
    CaptureSettings s;
    s.interface = file.string();
    s.filter = std::move(filter);
    return std::unique_ptr<LinuxCaptureEngine>(
        new LinuxCaptureEngine(std::move(s), DeviceLister{}, std::move(file)));
}

bool LinuxCaptureEngine::running() const noexcept {
    return shared_ && shared_->running.load(std::memory_order_relaxed);
}

bool LinuxCaptureEngine::exhausted() const noexcept {
    return shared_ && shared_->ring.finished() && shared_->ring.size() == 0;
}

Expected<Ok, CaptureError> LinuxCaptureEngine::start() {
    if (running()) return Unexpected(CaptureError::already_started());
    if (shared_) end_thread();  // a thread that ended on its own (end of file, closed ring)
    Expected<PcapHandle, CaptureError> handle = Unexpected(CaptureError::not_started());
    if (replay_file_) {
        handle = PcapHandle::open_offline(*replay_file_, settings_.filter);
    } else {
        auto device = resolve_interface(settings_.interface, lister_);
        if (!device) return Unexpected(device.error());
        handle = PcapHandle::open_live(*device, settings_);
    }
    if (!handle) return Unexpected(handle.error());

    auto shared = std::make_shared<Shared>(std::move(*handle), kCaptureQueueFrames,
                                           kArenaBytes, figures_);
    shared->running.store(true);
    try {
        thread_ = std::thread(capture_thread, shared);
    } catch (const std::system_error&) {
        std::fputs("Failed to spawn tarvo-capture thread\n", stderr);
        std::abort();
    }
    shared_ = std::move(shared);
    logger::info(kTarget, fmt::format("Packet capture started on {}", settings_.interface));
    return Ok{};
}

CaptureCounters LinuxCaptureEngine::counters() const {
    return {figures_->received.load(std::memory_order_relaxed),
            figures_->kernel_drops.load(std::memory_order_relaxed),
            figures_->interface_drops.load(std::memory_order_relaxed)};
}

Expected<Ok, CaptureError> LinuxCaptureEngine::stop() {
    if (!running()) return Unexpected(CaptureError::not_started());
    end_thread();
    logger::info(kTarget, fmt::format("Packet capture stopped on {}", settings_.interface));
    return Ok{};
}

Poll LinuxCaptureEngine::next_packet(PacketInfo& out) {
    if (!running()) return Poll::Empty;
    FrameRing& ring = shared_->ring;
    // Read the flag before looking for a frame: once it is set, every frame is visible.
    const bool finished = ring.finished();
    const auto frame = ring.front();
    if (!frame) {
        if (finished && !replay_file_) {
            logger::warn(kTarget, "Capture channel disconnected unexpectedly");
            shared_->running.store(false);
        }
        return Poll::Empty;
    }
    // The record the capture thread queued: its packet, then why it did not decode.
    std::memcpy(&out, frame->data(), sizeof out);
    const auto failure = static_cast<DecodeFailure>(frame->data()[offsetof(Record, failure)]);
    ring.pop();
    if (failure != DecodeFailure::None) {
        failures_.add(failure);
        return Poll::Undecodable;
    }
    return Poll::Packet;
}

}  // namespace tarvo::capture
