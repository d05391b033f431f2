// Baseline for tarvo-bench: reads a capture file with pcap_next_ex and only counts.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>

#include "cpu_time.h"

using tarvo::bench::cpu_seconds;

// Exit status 2 means wrong usage and 1 means the capture could not be opened, with libpcap's
// message taken from errbuf.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare-read FILE.pcap\n");
        return 2;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(argv[1], errbuf);
    if (p == nullptr) {
        std::fprintf(stderr, "bare-read: %s\n", errbuf);
        return 1;
    }
    // Both clocks start only after the file is open, so opening it is not part of the measured
    // time.
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    unsigned long long packets = 0;
    unsigned long long bytes = 0;
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    // pcap_next_ex returns 1 for each packet read; end of file and a read error both end the loop
    // the same way.
    while (pcap_next_ex(p, &h, &data) == 1) {
        ++packets;
        // caplen counts the bytes stored in the file, which can be fewer than the packet had on
        // the wire.
        bytes += h->caplen;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    pcap_close(p);
    std::printf("packets=%llu bytes=%llu seconds=%.6f pps=%.0f ns_per_packet=%.1f cpu_seconds=%.6f\n",
                packets, bytes, secs, static_cast<double>(packets) / secs,
                secs * 1e9 / static_cast<double>(packets), cpu);
    return 0;
}
