/*
 * Builds the start-up help boxes and runs the two checks behind them: whether the process may
 * capture (real uid 0, or both CAP_NET_ADMIN and CAP_NET_RAW effective) and whether a libpcap
 * shared library loads. Each check returns nothing when it passes, or a framed box of text; the
 * box for a missing libpcap embeds an install command chosen by looking for a package manager's
 * binary on disk. render_box does all the framing, so every box shares one width.
 */
#include "preflight.h"

#include <dlfcn.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include "util/strings.h"

namespace tarvo::preflight {
namespace {

// The top, separator and bottom bars repeat the bar character this many times, so together with
// the two corner characters they are as wide as each framed line.
constexpr std::size_t kInner = 70;  // columns between the two frame characters

std::string framed(std::string_view text) { return "║" + pad_right(text, kInner) + "║\n"; }

struct PackageManager {
    const char* name;
    const char* command;
};

// Order matters: detect_package_manager returns the first entry whose binary exists, so a system
// that has both of the first two entries gets the first one's command.
constexpr std::array<PackageManager, 8> kManagers = {{
    {"apt-get", "sudo apt-get install -y libpcap-dev"},
    {"apt", "sudo apt install -y libpcap-dev"},
    {"dnf", "sudo dnf install -y libpcap-devel"},
    {"yum", "sudo yum install -y libpcap-devel"},
    {"pacman", "sudo pacman -S libpcap"},
    {"apk", "sudo apk add libpcap-dev"},
    {"zypper", "sudo zypper install libpcap-devel"},
    {"emerge", "sudo emerge net-libs/libpcap"},
}};

// Tried in this order by any_library_loads; the first name that dlopen accepts ends the search, so
// the versioned names are preferred over the bare one.
constexpr std::array<const char*, 3> kLibpcapNames = {"libpcap.so.1", "libpcap.so",
                                                      "libpcap.so.0.8"};

}  // namespace

std::string render_box(std::string_view title, std::size_t title_indent,
                       const std::vector<std::string>& body) {
    std::string out = "\n";
    out += "╔" + repeat("═", kInner) + "╗\n";
    // The indent is counted inside the frame, so an indent of 17 puts the title's first character
    // 17 columns right of the left border.
    out += framed(std::string(title_indent, ' ') + std::string(title));
    out += "╠" + repeat("═", kInner) + "╣\n";
    for (const auto& line : body) out += framed(line);
    out += "╚" + repeat("═", kInner) + "╝\n\n";
    return out;
}

std::string privilege_box() {
    return render_box("TARVO  —  ROOT / CAP_NET_RAW REQUIRED", 17,
                      {
                          "",
                          "  TARVO needs elevated privileges to:",
                          "    • Open raw packet sockets (AF_PACKET / libpcap)",
                          "    • Install and remove nftables / iptables firewall rules",
                          "    • Read /proc/net/tcp for process-socket attribution",
                          "",
                          "  HOW TO FIX — choose ONE of these options:",
                          "",
                          "  Option 1 — Run with sudo (simplest):",
                          "             sudo ./tarvo",
                          "",
                          "  Option 2 — Grant capabilities (no full root, recommended):",
                          "             sudo setcap cap_net_raw,cap_net_admin=eip ./tarvo",
                          "             ./tarvo",
                          "",
                          "  Option 3 — Install system-wide then grant capabilities:",
                          "             sudo install -m 755 ./tarvo /usr/local/bin/",
                          "             sudo setcap cap_net_raw,cap_net_admin=eip \\",
                          "                          /usr/local/bin/tarvo",
                          "",
                      });
}

// install_command is shown under a six-space indent; the per-distribution list below it is fixed
// text and does not depend on what was detected.
std::string libpcap_box(std::string_view install_command) {
    return render_box("TARVO  —  LIBPCAP NOT FOUND", 15,
                      {
                          "",
                          "  TARVO requires libpcap to capture network packets on Linux.",
                          "",
                          "  HOW TO INSTALL LIBPCAP:",
                          "",
                          "  Detected package manager command:",
                          "      " + std::string(install_command),
                          "",
                          "  Manual options by distribution:",
                          "    Debian / Ubuntu : sudo apt-get install -y libpcap-dev",
                          "    Fedora / RHEL   : sudo dnf install -y libpcap-devel",
                          "    Arch Linux      : sudo pacman -S libpcap",
                          "    Alpine          : sudo apk add libpcap-dev",
                          "    openSUSE        : sudo zypper install libpcap-devel",
                          "",
                          "  After installing, run TARVO again.",
                          "",
                      });
}

std::string no_interface_box() {
    return render_box("TARVO  —  NO NETWORK INTERFACE FOUND", 14,
                      {
                          "",
                          "  TARVO could not auto-detect a network interface to capture on.",
                          "",
                          "  HOW TO FIX:",
                          "    1. Run:  ip link show          (Linux)",
                          "       or:  ipconfig /all          (Windows)",
                          "       to list available interfaces.",
                          "",
                          "    2. Edit configs/tarvo.linux.yaml and set:",
                          "         capture_interface: \"eth0\"   (replace with your interface)",
                          "",
                      });
}

bool has_capture_capabilities(std::uint32_t effective_word0) {
    // Both capability numbers are below 32, so both bits lie in the first effective word; the
    // check demands both, so a process with only CAP_NET_RAW gets false.
    constexpr std::uint32_t kNeeded = (1U << CAP_NET_ADMIN) | (1U << CAP_NET_RAW);
    return (effective_word0 & kNeeded) == kNeeded;
}

std::string detect_package_manager(const std::filesystem::path& root) {
    for (const auto& m : kManagers) {
        // Every directory is tried for one manager before the next manager, so manager order wins
        // over directory order; `root` is joined in front of each relative directory, which lets a
        // caller search another tree.
        for (const char* dir : {"usr/bin", "usr/local/bin", "bin"}) {
            // F_OK asks only whether the path exists, not whether it can be executed.
            if (::access((root / dir / m.name).c_str(), F_OK) == 0) return m.command;
        }
    }
    return "sudo apt-get install -y libpcap-dev  (adjust for your distribution)";
}

bool any_library_loads(std::span<const char* const> names) {
    for (const char* name : names) {
        // RTLD_LAZY defers symbol resolution; the handle is closed at once, because only whether
        // the library loads is being tested.
        if (void* handle = ::dlopen(name, RTLD_LAZY)) {
            ::dlclose(handle);
            return true;
        }
    }
    return false;
}

std::optional<std::string> check_privileges() {
    // The real user id is tested, not the effective one; uid 0 passes without any capability
    // query.
    if (::getuid() == 0) return std::nullopt;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;  // 0x20080522
    header.pid = 0;
    // Version 3 of capget fills two data words, capabilities 0 to 31 and 32 to 63, so room for two
    // is needed even though only the first is read.
    std::array<__user_cap_data_struct, 2> data{};
    const long rc = ::syscall(SYS_capget, &header, data.data());
    // A failing capget leads to the same help box as missing capabilities.
    if (rc == 0 && has_capture_capabilities(data[0].effective)) return std::nullopt;
    return privilege_box();
}

std::optional<std::string> check_libpcap() {
    // detect_package_manager is called with its default root, the real file system.
    if (any_library_loads(kLibpcapNames)) return std::nullopt;
    return libpcap_box(detect_package_manager());
}

}  // namespace tarvo::preflight
