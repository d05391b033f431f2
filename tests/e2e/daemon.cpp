#include "e2e/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tarvo::test {

DaemonLayout::DaemonLayout(const std::string& config_yaml, const std::string& rules_yaml) {
    ::chmod(dir_.path().c_str(), 0755);  // readable by an unprivileged user too
    std::filesystem::copy_file(TARVO_BINARY, binary());
    std::filesystem::create_directories(configs());
    if (!config_yaml.empty()) write_file(configs() / "tarvo.linux.yaml", config_yaml);
    write_file(configs() / "rules.yaml", rules_yaml);
    for (const auto& [stand_in, machine] : private_dirs()) {
        std::filesystem::create_directories(stand_in);
        // A mount needs its target; an empty directory is all the machine gets.
        std::error_code ec;
        std::filesystem::create_directories(machine, ec);
    }
}

BindMounts DaemonLayout::private_dirs() const {
    return {{log_dir(), "/var/log/tarvo"},
            {dir_ / "var/run", "/var/run"},
            {dir_ / "var/lib/tarvo", "/var/lib/tarvo"}};
}

std::unique_ptr<Process> DaemonLayout::start(const std::vector<std::string>& env,
                                             std::optional<uid_t> uid,
                                             std::filesystem::path executable,
                                             std::vector<std::string> prefix) const {
    std::vector<std::string> vars = {"TERM=dumb", "TARVO_LOG=debug", "NO_COLOR=1"};
    vars.insert(vars.end(), env.begin(), env.end());
    // Tests share the machine's network namespace: the stand-in for libnftables keeps the
    // daemon's table out of the machine's ruleset. Only a test that runs the daemon in a
    // network namespace of its own (and says so with a PATH of its own) reaches the kernel.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& v) { return v.starts_with("PATH="); })) {
        const auto preload = std::find_if(vars.begin(), vars.end(), [](const std::string& v) {
            return v.starts_with("LD_PRELOAD=");
        });
        if (preload == vars.end()) {
            vars.push_back(std::string("LD_PRELOAD=") + TARVO_NFT_STAND_IN);
        } else {
            *preload += std::string(":") + TARVO_NFT_STAND_IN;
        }
    }
    Process::Options o;
    o.argv = std::move(prefix);
    o.argv.push_back(executable.empty() ? binary().string() : executable.string());
    o.env = environment_with(vars);
    o.output_dir = dir_.path();
    o.working_dir = dir_.path();
    o.uid = uid;
    o.private_mounts = private_dirs();
    return std::make_unique<Process>(std::move(o));
}

std::string config_for(const std::string& interface) {
    std::string config = kLoopbackConfig;
    const std::string lo = "capture_interface: lo";
    config.replace(config.find(lo), lo.size(), "capture_interface: " + interface);
    return config;
}

bool is_root() { return ::geteuid() == 0; }

}  // namespace tarvo::test
