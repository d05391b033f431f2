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
    // Tests share the machine's network namespace: a stand-in nft that takes every script
    // keeps the daemon's table out of the machine's ruleset (see start()).
    std::filesystem::create_directories(dir_ / "bin");
    write_file(dir_ / "bin/nft", "#!/bin/sh\ncat >/dev/null\n");
    ::chmod((dir_ / "bin/nft").c_str(), 0755);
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
    // A test that runs the daemon in a network namespace of its own passes a PATH that
    // reaches the real nft.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& v) { return v.starts_with("PATH="); })) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no test changes its environment
        const char* path = std::getenv("PATH");
        vars.push_back("PATH=" + (dir_ / "bin").string() + ":" +
                       (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
    }
    vars.insert(vars.end(), env.begin(), env.end());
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
