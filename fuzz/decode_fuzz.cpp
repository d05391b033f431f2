#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/decode.h"

namespace {

using tarvo::capture::Decoder;

// The first input byte picks the link type's decoder; the rest is the frame.
constexpr Decoder kDecoders[] = {
    tarvo::capture::decode_into,         tarvo::capture::decode_raw_ip,
    tarvo::capture::decode_linux_sll,    tarvo::capture::decode_linux_sll2,
    tarvo::capture::decode_bsd_loopback,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Decoder decoder = kDecoders[data[0] % std::size(kDecoders)];
    const std::span frame(data + 1, size - 1);
    tarvo::capture::PacketInfo p;
    // A record never claims more bytes than were captured.
    const auto failure = decoder(frame, p);
    if (failure == tarvo::capture::DecodeFailure::None && p.length != frame.size()) __builtin_trap();
    // Every refusal names one of the reasons the metrics list.
    if (static_cast<std::size_t>(failure) > tarvo::capture::kDecodeFailureKinds) __builtin_trap();
    return 0;
}
