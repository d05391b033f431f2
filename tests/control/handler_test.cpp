/*
 * Drives execute through Fixture::run for every command. It checks each reply and its side effects
 * on the nft runner, the block store, the process blocker, the run flag and the log. The first
 * test runs one ordered list of rows against a single context, so later rows see earlier blocks.
 * The other tests each cover one rule: fleet status, kernel timeouts and nft failures, flushing a
 * PID's kernel addresses, keeping operator blocks, refusing addresses and PIDs, expired listings,
 * rule reload and uptime formatting.
 */
#include "control/handler.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/command.h"
#include "control/fixture.h"
#include "fleet/fleet.h"
#include "policy/rules_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fixture;
using testing::HasSubstr;

// sha256 of "tarvo-test-binary\n" and of "other-binary\n", from sha256sum.
constexpr const char* kCurlHash =
    "f1eaf4db191c58b8f4c4446e34199dbd12dbff0394a1cf2ee114516ffdf4f469";
constexpr const char* kNcHash = "626feb0212d6d6408b88e50da3b37ecadf016bb126ba9433c0b9b12cc6221d04";

// One request and its expected reply. data is compared as parsed JSON, and live_stats says whether
// the reply must carry live statistics.
struct Row {
    std::string request;
    bool success;
    std::string message;
    std::string data;  // JSON text; empty: no data member
    bool live_stats = false;
    int advance_secs = 0;  // the wall clock moves this far first, so blocks get distinct ages
};

// Every command against one context, in an order where each row sees what the rows
// before it did.
TEST(Handler, EveryCommandRepliesAsDocumented) {
    test::LogCapture log;
    Fixture f;
    // block_executable replies with the canonical path of the binary even when it is given the
    // symlink.
    const std::string curl = fs::canonical(f.dir / "bin/curl").string();
    const std::string link = (f.dir / "curl-link").string();
    std::string upper_nc = kNcHash;
    // block_hash accepts upper case. The message shows the hash as given, but the listing shows
    // the lowercase form, and blocking the lowercase form next counts as already blocked.
    for (auto& ch : upper_nc) ch = static_cast<char>(std::toupper(ch));
    const std::string head_nc = upper_nc.substr(0, 16);
    const std::string head_curl = std::string(kCurlHash).substr(0, 16);

    const std::vector<Row> rows = {
        {R"({"cmd":"stats"})", true, "Live stats", "", true},
        {R"({"cmd":"logs"})", true, "Live logs", "", true},
        {R"({"cmd":"block_ip","ip":"203.0.113.5","reason":"not kept"})", true,
         "203.0.113.5 blocked (rule: tarvo-203.0.113.5-1765000000)",
         R"({"ip":"203.0.113.5","rule_id":"tarvo-203.0.113.5-1765000000"})"},
        {R"({"cmd":"block_ip","ip":"203.0.113.5"})", true,
         "203.0.113.5 blocked (rule: tarvo-203.0.113.5)",
         R"({"ip":"203.0.113.5","rule_id":"tarvo-203.0.113.5"})"},
        {R"({"cmd":"block_ip","ip":"2001:db8::1","duration_secs":0})", true,
         "2001:db8::1 blocked (rule: tarvo-2001:db8::1-1765000001)",
         R"({"ip":"2001:db8::1","rule_id":"tarvo-2001:db8::1-1765000001"})", false, 1},
        {R"({"cmd":"block_ip","ip":"198.51.100.7","duration_secs":3725,"reason":null})", true,
         "198.51.100.7 blocked (rule: tarvo-198.51.100.7-1765000002)",
         R"({"ip":"198.51.100.7","rule_id":"tarvo-198.51.100.7-1765000002"})", false, 1},
        {R"({"cmd":"block_ip","ip":"198.51.100.8","duration_secs":60})", true,
         "198.51.100.8 blocked (rule: tarvo-198.51.100.8-1765000003)",
         R"({"ip":"198.51.100.8","rule_id":"tarvo-198.51.100.8-1765000003"})", false, 1},
        {R"({"cmd":"block_ip","ip":"198.51.100.9","duration_secs":61})", true,
         "198.51.100.9 blocked (rule: tarvo-198.51.100.9-1765000004)",
         R"({"ip":"198.51.100.9","rule_id":"tarvo-198.51.100.9-1765000004"})", false, 1},
        // Permanent blocks first, then timed ones, each oldest first.
        {R"({"cmd":"list_blocked"})", true, "5 active IP block(s)",
         R"({"count":5,"rules":[
           {"id":"tarvo-203.0.113.5-1765000000","ip":"203.0.113.5","origin":"Manual","permanent":true,"reason":"permanent-block","remaining":"permanent","seconds_left":null},
           {"id":"tarvo-2001:db8::1-1765000001","ip":"2001:db8::1","origin":"Manual","permanent":true,"reason":"permanent-block","remaining":"permanent","seconds_left":null},
           {"id":"tarvo-198.51.100.7-1765000002","ip":"198.51.100.7","origin":"Manual","permanent":false,"reason":"timed-block-3725s","remaining":"1h 2m remaining","seconds_left":3723},
           {"id":"tarvo-198.51.100.8-1765000003","ip":"198.51.100.8","origin":"Manual","permanent":false,"reason":"timed-block-60s","remaining":"59s remaining","seconds_left":59},
           {"id":"tarvo-198.51.100.9-1765000004","ip":"198.51.100.9","origin":"Manual","permanent":false,"reason":"timed-block-61s","remaining":"1m 1s remaining","seconds_left":61}]})"},
        {R"({"cmd":"unblock_ip","ip":"198.51.100.7"})", true, "198.51.100.7 unblocked", ""},
        {R"({"cmd":"unblock_ip","ip":"198.51.100.7"})", false, "198.51.100.7 not in block list",
         ""},
        {R"({"cmd":"block_pid","pid":100})", true, "PID 100 blocked",
         R"({"duration_secs":null,"newly_blocked":true,"pid":100,"reason":"manual"})"},
        {R"({"cmd":"block_pid","pid":100,"reason":"again"})", true, "PID 100 was already blocked",
         R"({"duration_secs":null,"newly_blocked":false,"pid":100,"reason":"again"})"},
        {R"({"cmd":"block_pid","pid":101,"reason":"","duration_secs":60})", true, "PID 101 blocked",
         R"({"duration_secs":60,"newly_blocked":true,"pid":101,"reason":"manual"})"},
        {R"({"cmd":"block_executable","path":")" + link + R"(","reason":"malware"})", true,
         "Executable blocked: " + curl,
         R"({"note":"All running instances have been PID-blocked. New instances will be blocked automatically.","path":")" +
             curl + R"(","reason":"malware"})"},
        {R"({"cmd":"block_executable","path":")" + curl + R"("})", true,
         "Executable blocked: " + curl,
         R"({"note":"All running instances have been PID-blocked. New instances will be blocked automatically.","path":")" +
             curl + R"(","reason":"manual"})"},
        {R"({"cmd":"block_hash","sha256":")" + upper_nc + R"("})", true,
         "Hash " + head_nc + " blocked",
         R"({"note":"All running processes with this hash have been PID-blocked.","reason":"manual","sha256":")" +
             upper_nc + R"("})"},
        {R"({"cmd":"block_hash","sha256":")" + std::string(kNcHash) + R"(","reason":"r"})", true,
         "Hash " + std::string(kNcHash).substr(0, 16) + " already blocked",
         R"({"note":"All running processes with this hash have been PID-blocked.","reason":"r","sha256":")" +
             std::string(kNcHash) + R"("})"},
        {R"({"cmd":"block_hash","sha256":"abc"})", false,
         "SHA-256 must be 64 lowercase hex characters", ""},
        {R"({"cmd":"block_hash","sha256":")" + std::string(64, 'g') + R"("})", false,
         "Invalid hex in sha256 field", ""},
        {R"({"cmd":"list_blocked_processes"})", true,
         "4 PID block(s), 1 exe block(s), 1 hash block(s)",
         R"({"exe_blocks":[{"path":")" + curl + R"(","reason":"malware"}],
             "hash_blocks":[{"reason":"manual","sha256":")" +
             std::string(kNcHash) + R"("}],
             "pid_blocks":[
               {"expires":"permanent","kernel_ips":0,"name":"pid:100","pid":100,"reason":"manual"},
               {"expires":"60s remaining","kernel_ips":0,"name":"pid:101","pid":101,"reason":"manual"},
               {"expires":"permanent","kernel_ips":0,"name":"curl","pid":102,"reason":"malware"},
               {"expires":"permanent","kernel_ips":0,"name":"nc","pid":103,"reason":"manual"}]})"},
        {R"({"cmd":"status"})", true, "TARVO running — up 01h 02m 05s",
         R"({"active_exe_blocks":1,"active_hash_blocks":1,"active_ip_blocks":4,"active_pid_blocks":4,
             "policy_rules":2,"status":"running","uptime_secs":3725})"},
        {R"({"cmd":"unblock_hash","sha256":"abc"})", false, "SHA-256 must be 64 hex characters",
         ""},
        {R"({"cmd":"unblock_hash","sha256":")" + std::string(64, 'g') + R"("})", false,
         "Invalid hex", ""},
        {R"({"cmd":"unblock_hash","sha256":")" + upper_nc + R"("})", true,
         "Hash " + head_nc + " unblocked", ""},
        {R"({"cmd":"unblock_hash","sha256":")" + std::string(kCurlHash) + R"("})", false,
         "Hash " + head_curl + " not in block list", ""},
        {R"({"cmd":"unblock_executable","path":")" + link + R"("})", true,
         "Executable block removed: " + link + " (existing PID blocks remain until process exits)",
         ""},
        {R"({"cmd":"unblock_executable","path":")" + link + R"("})", false,
         link + " was not in the block list", ""},
        {R"({"cmd":"unblock_pid","pid":100})", true, "PID 100 unblocked (0 kernel IP(s) flushed)",
         R"({"kernel_ips_flushed":0,"pid":100})"},
        {R"({"cmd":"unblock_pid","pid":100})", false, "PID 100 not in block list", ""},
        {R"({"cmd":"get_rules"})", true, "2 policy rules",
         R"({"count":2,"rules":[{"action":"Block","enabled":true,"id":"r1","name":"Block telnet"},
                                 {"action":"Alert","enabled":true,"id":"r2","name":"Watch DNS"}]})"},
        {R"({"cmd":"fleet"})", false, "Fleet is not enabled (fleet.enabled in the configuration)", ""},
        {R"({"cmd":"shutdown"})", true, "Shutdown signal sent", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        // Replies are stamped from ctx->wall_clock, so each row's timestamp must equal wall after
        // it has been moved.
        f.wall += std::chrono::seconds(row.advance_secs);
        const Response r = f.run(row.request);
        EXPECT_EQ(r.success, row.success);
        EXPECT_EQ(r.message, row.message);
        if (row.data.empty()) {
            // The streamed dump runs only when the expectation fails, and then data is present, so
            // dereferencing it is sound.
            EXPECT_FALSE(r.data.has_value()) << r.data->dump();
        } else {
            ASSERT_TRUE(r.data.has_value());
            // Comparing parsed values makes key order and whitespace in the row text irrelevant.
            EXPECT_EQ(*r.data, nlohmann::json::parse(row.data)) << r.data->dump();
        }
        ASSERT_EQ(r.live_stats.has_value(), row.live_stats);
        if (row.live_stats) {
            EXPECT_EQ(r.live_stats->packet_count, 42U);
        }
        EXPECT_EQ(r.timestamp, f.wall);
    }
    // The shutdown row clears the shared run flag and logs the request.
    EXPECT_FALSE(f.ctx->run_flag->load());
    EXPECT_THAT(log.text(), HasSubstr("Shutdown via CLI"));
}

// The fleet's status as the daemon's membership reports it: the message names its state and
// host, and the data is the whole status.
TEST(Handler, FleetRepliesWithTheMembershipsStatus) {
    // For each case the message reads "Fleet <state> as <host>", and data equals the status's
    // to_json, whatever the state.
    struct Case {
        std::string state;
        std::string host;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"connected", "web-1", "Fleet connected as web-1"},
        {"reconnecting", "db_2", "Fleet reconnecting as db_2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Fixture f;
        fleet::FleetStatus status;
        status.state = c.state;
        status.host = c.host;
        status.servers = {"nats://10.0.0.1:4222"};
        status.connected = c.state == "connected";
        status.lag = 7;
        status.applied = 1200;
        // The lambda holds its own copy of status, so it still answers after the loop variables
        // change.
        f.ctx->fleet_status = [status] { return status.to_json(); };
        const Response r = f.run(R"({"cmd":"fleet"})");
        EXPECT_TRUE(r.success) << r.message;
        EXPECT_EQ(r.message, c.message);
        ASSERT_TRUE(r.data.has_value());
        EXPECT_EQ(*r.data, status.to_json());
    }
}

// What reaches nft, and what the operator reads when it fails.
TEST(Handler, BlockIpChoosesTheKernelTimeoutAndPassesNftErrorsThrough) {
    // duration_secs 0 adds an element with no timeout, so it is permanent. 90 adds it with a
    // timeout.
    Fixture f;
    f.run(R"({"cmd":"block_ip","ip":"192.0.2.1","duration_secs":0})");
    f.run(R"({"cmd":"block_ip","ip":"192.0.2.2","duration_secs":90})");
    const auto scripts = f.recorded();
    ASSERT_EQ(scripts.size(), 2U);
    EXPECT_THAT(scripts[0], HasSubstr("{ 192.0.2.1 }"));
    EXPECT_THAT(scripts[0], testing::Not(HasSubstr("timeout")));
    EXPECT_THAT(scripts[1], HasSubstr("{ 192.0.2.2 timeout "));

    // Once nft fails, a block replies "Failed to block <ip>: " followed by the error's text, and
    // an unblock replies "Failed: " followed by it. Neither reply has data.
    f.fail_nft("nft exit=exit status: 1 stderr=boom");
    const Response r = f.run(R"({"cmd":"block_ip","ip":"192.0.2.3"})");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message,
              "Failed to block 192.0.2.3: nftables error: nft exit=exit status: 1 stderr=boom");
    EXPECT_FALSE(r.data.has_value());
    const Response u = f.run(R"({"cmd":"unblock_ip","ip":"192.0.2.1"})");
    EXPECT_EQ(u.message, "Failed: nftables error: nft exit=exit status: 1 stderr=boom");
}

// The kernel addresses a PID block put into the kernel are lifted with it; one that nft
// refuses is logged and still counted, and the PID block is gone either way.
TEST(Handler, UnblockPidFlushesTheBlocksKernelAddresses) {
    test::LogCapture log;
    Fixture f;
    f.run(R"({"cmd":"block_pid","pid":100})");
    // Two kernel requests for PID 100 are queued, and the queue is closed before the consumer runs
    // on this thread. Each request turns into an address block for the process.
    blocker::ProcessBlocker::RequestQueue queue(8);
    for (const char* ip : {"192.0.2.10", "192.0.2.11"}) {
        ASSERT_TRUE(queue.try_push({"curl", std::nullopt, 100, IpAddr::parse(ip).value()}));
    }
    queue.close();
    f.ctx->process_blocker->run_kernel_request_consumer(
        queue, [&](const IpAddr& ip, blocker::ProcessOrigin origin) {
            return f.ctx->ip_blocker->block_for_process(ip, std::move(origin));
        });
    ASSERT_EQ(f.ctx->ip_blocker->list().size(), 2U);

    // With every nft delete refused, the unblock still counts both addresses as flushed and logs
    // each failure. A second unblock then finds no PID block.
    f.fail_nft("refused");
    const Response r = f.run(R"({"cmd":"unblock_pid","pid":100})");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "PID 100 unblocked (2 kernel IP(s) flushed)");
    EXPECT_EQ(*r.data, nlohmann::json::parse(R"({"kernel_ips_flushed":2,"pid":100})"));
    const std::string text = log.text();
    EXPECT_EQ(test::count_of(text, "Failed to flush kernel IP for PID unblock"), 2U) << text;
    EXPECT_THAT(text, HasSubstr("192.0.2.10"));
    EXPECT_EQ(f.run(R"({"cmd":"unblock_pid","pid":100})").message, "PID 100 not in block list");
}

// Address blocks an operator made are kept in the store with their wall-clock end; failed
// blocks and process blocks are not, and an unblock forgets the address.
TEST(Handler, KeepsOperatorAddressBlocksInTheStore) {
    // The store uses the fixture's wall clock, so a timed block's end is wall + duration, and wall
    // does not move here.
    Fixture f;
    const auto state = f.dir / "state";
    f.ctx->block_store = blocker::BlockStore::open(state, [&f] { return f.wall; });
    const auto ip = [](const char* text) { return IpAddr::parse(text).value(); };

    EXPECT_TRUE(f.run(R"({"cmd":"block_ip","ip":"192.0.2.1"})").success);
    EXPECT_TRUE(f.run(R"({"cmd":"block_ip","ip":"2001:db8::7","duration_secs":90})").success);
    EXPECT_TRUE(f.run(R"({"cmd":"block_ip","ip":"192.0.2.2","duration_secs":0})").success);
    EXPECT_TRUE(f.run(R"({"cmd":"block_ip","ip":"192.0.2.3","duration_secs":60})").success);
    EXPECT_TRUE(f.run(R"({"cmd":"block_pid","pid":100})").success);
    EXPECT_TRUE(f.run(R"({"cmd":"unblock_ip","ip":"192.0.2.3"})").success);
    f.fail_nft("refused");
    EXPECT_FALSE(f.run(R"({"cmd":"block_ip","ip":"192.0.2.4"})").success);
    // An unblock nft refuses leaves the block in force, so it stays kept too.
    EXPECT_FALSE(f.run(R"({"cmd":"unblock_ip","ip":"192.0.2.1"})").success);

    // entries() does not follow insertion order here: 2001:db8::7 was added second but is listed
    // last.
    const std::vector<blocker::BlockStore::Entry> expected = {
        {ip("192.0.2.1"), std::nullopt},
        {ip("192.0.2.2"), std::nullopt},
        {ip("2001:db8::7"), f.wall + 90s},
    };
    EXPECT_EQ(f.ctx->block_store->entries(), expected);
    // What a restart reads.
    EXPECT_EQ(blocker::BlockStore::open(state, [&f] { return f.wall; })->entries(), expected);
}

// Addresses whose block would cut the host off from itself or from its link, in either
// family and in the IPv4-mapped form, and the host's own addresses: refused with the reason,
// with nothing run, kept or listed. The dashboard's block goes through here too.
TEST(Handler, BlockIpRefusesAddressesNoBlockMayHold) {
    // Every address is tried both permanent and with a 60-second duration. The reply is the same
    // refusal each time, and neither the runner, the blocker nor the store sees it.
    Fixture f;
    f.ctx->block_store = blocker::BlockStore::open(f.dir / "state", [&f] { return f.wall; });
    const struct {
        const char* ip;
        const char* message;
    } cases[] = {
        {"127.0.0.1", "Refused: 127.0.0.1 is a loopback address"},
        {"127.1.2.3", "Refused: 127.1.2.3 is a loopback address"},
        {"::1", "Refused: ::1 is a loopback address"},
        {"::ffff:127.0.0.1", "Refused: ::ffff:127.0.0.1 is a loopback address"},
        {"0.0.0.0", "Refused: 0.0.0.0 is the unspecified address"},
        {"::", "Refused: :: is the unspecified address"},
        {"255.255.255.255", "Refused: 255.255.255.255 is the broadcast address"},
        {"224.0.0.1", "Refused: 224.0.0.1 is a multicast address"},
        {"239.255.255.250", "Refused: 239.255.255.250 is a multicast address"},
        {"ff02::1", "Refused: ff02::1 is a multicast address"},
        {"::ffff:224.0.0.251", "Refused: ::ffff:224.0.0.251 is a multicast address"},
        {"192.0.2.200", "Refused: 192.0.2.200 is one of this host's addresses"},
        {"::ffff:192.0.2.200", "Refused: ::ffff:192.0.2.200 is one of this host's addresses"},
        {"2001:db8::200", "Refused: 2001:db8::200 is one of this host's addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        for (const char* duration : {"", R"(,"duration_secs":60)"}) {
            const Response r =
                f.run(fmt::format(R"({{"cmd":"block_ip","ip":"{}"{}}})", c.ip, duration));
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message, c.message);
            EXPECT_FALSE(r.data.has_value());
        }
    }
    // front() is evaluated only when the expectation fails, that is, when the list is not empty.
    EXPECT_TRUE(f.recorded().empty()) << f.recorded().front();
    EXPECT_TRUE(f.ctx->ip_blocker->list().empty());
    EXPECT_TRUE(f.ctx->block_store->entries().empty());

    // Their neighbours are ordinary addresses.
    for (const char* ip : {"126.255.255.255", "128.0.0.1", "223.255.255.255", "240.0.0.1",
                           "255.255.255.254", "::2", "fe02::1", "192.0.2.201", "::ffff:198.51.100.1"}) {
        SCOPED_TRACE(ip);
        EXPECT_TRUE(f.run(fmt::format(R"({{"cmd":"block_ip","ip":"{}"}})", ip)).success);
    }
    EXPECT_EQ(f.ctx->ip_blocker->list().size(), 9U);
}

// One form blocked, the other unblocked: the kernel, the listing and the store all let go,
// so the next start does not block it again.
TEST(Handler, UnblockInTheOtherFormOfAMappedAddressForgetsTheKeptBlock) {
    // The mapped and plain forms of an address are the same kernel element. Blocking one form and
    // unblocking the other removes the element and empties the store, on disk as well.
    Fixture f;
    const auto state = f.dir / "state";
    f.ctx->block_store = blocker::BlockStore::open(state, [&f] { return f.wall; });
    const struct {
        const char* blocked;
        const char* unblocked;
        const char* kernel;  // the element added and deleted
    } cases[] = {
        {"::ffff:198.51.100.50", "198.51.100.50", "blocked_ips { 198.51.100.50 }"},
        {"198.51.100.51", "::ffff:198.51.100.51", "blocked_ips { 198.51.100.51 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        ASSERT_TRUE(f.run(fmt::format(R"({{"cmd":"block_ip","ip":"{}"}})", c.blocked)).success);
        EXPECT_EQ(f.ctx->block_store->entries().size(), 1U);
        const Response r = f.run(fmt::format(R"({{"cmd":"unblock_ip","ip":"{}"}})", c.unblocked));
        EXPECT_TRUE(r.success) << r.message;
        EXPECT_EQ(r.message, fmt::format("{} unblocked", c.unblocked));
        EXPECT_TRUE(f.ctx->ip_blocker->list().empty());
        EXPECT_TRUE(f.ctx->block_store->entries().empty());
        EXPECT_TRUE(blocker::BlockStore::open(state, [&f] { return f.wall; })->entries().empty());
        const auto scripts = f.recorded();
        ASSERT_GE(scripts.size(), 2U);
        // The last two scripts are the add from the block and the delete from the unblock. Both
        // name the plain IPv4 element.
        EXPECT_THAT(scripts[scripts.size() - 2], HasSubstr("add element inet tarvo " + std::string(c.kernel)));
        EXPECT_THAT(scripts.back(), HasSubstr("delete element inet tarvo " + std::string(c.kernel)));
    }
}

// PIDs no block may hold, and one no process has: refused with the reason, nothing blocked.
TEST(Handler, BlockPidRefusesInitTheDaemonAndMissingProcesses) {
    // PID 0, init and kDaemonPid are refused with a reason. 4242 and the u32 maximum have no
    // directory under proc, so they get "No such process".
    Fixture f;
    const struct {
        std::uint32_t pid;
        const char* message;
    } cases[] = {
        {0, "Refused: PID 0 is not a process"},
        {1, "Refused: PID 1 is the init process"},
        {Fixture::kDaemonPid, "Refused: PID 104 is the daemon itself"},
        {4242, "No such process"},
        {4294967295U, "No such process"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        const Response r = f.run(fmt::format(R"({{"cmd":"block_pid","pid":{},"duration_secs":60}})", c.pid));
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, c.message);
        EXPECT_FALSE(r.data.has_value());
    }
    EXPECT_TRUE(f.ctx->process_blocker->list_pid_blocks().empty());
    // The daemon's own packets stay its own, whatever was asked.
    EXPECT_EQ(f.ctx->process_blocker->check_packet(Fixture::kDaemonPid, "tarvo"), std::nullopt);

    // A process that exits is no longer there to block.
    EXPECT_TRUE(f.run(R"({"cmd":"block_pid","pid":103})").success);
    // Removing the process's /proc entry after 103 was blocked shows the process is looked up at
    // request time. Only the 103 block remains.
    fs::remove_all(f.dir / "proc/101");
    EXPECT_EQ(f.run(R"({"cmd":"block_pid","pid":101})").message, "No such process");
    EXPECT_EQ(f.ctx->process_blocker->list_pid_blocks().size(), 1U);
}

// The blocker keeps its own clock at wall, so the 5-second block is still listed. The handler's
// clock, 6 s later, sees it past its end and reports zero seconds left.
TEST(Handler, ListBlockedShowsAnExpiredTimedBlockAsExpired) {
    Fixture f;
    f.run(R"({"cmd":"block_ip","ip":"192.0.2.1","duration_secs":5})");
    // The blocker still holds the record while the handler's clock is already past it.
    f.ctx->wall_clock = [&f] { return f.wall + 6s; };
    const Response r = f.run(R"({"cmd":"list_blocked"})");
    ASSERT_TRUE(r.data.has_value());
    EXPECT_EQ((*r.data)["rules"][0]["remaining"], "expired");
    EXPECT_EQ((*r.data)["rules"][0]["seconds_left"], 0);
    EXPECT_EQ((*r.data)["rules"][0]["permanent"], false);
}

// After the file is swapped for one with a single rule, the reload reports one active rule.
// Removing the file makes the next reload fail with a message that starts with the path it could
// not read.
TEST(Handler, ReloadConfigReadsTheRulesFileAgain) {
    Fixture f;
    test::write_file(f.dir / "rules.yaml",
                     "- {id: only, name: Only, action: Alert, conditions: {dst_ports: [80]}}\n");
    Response r = f.run(R"({"cmd":"reload_config"})");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "Rules reloaded — 1 active");
    fs::remove(f.dir / "rules.yaml");
    r = f.run(R"({"cmd":"reload_config"})");
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.message, testing::StartsWith("Reload failed: cannot read " +
                                               (f.dir / "rules.yaml").string()));
    EXPECT_EQ(f.ctx->policy->rules()->size(), 1U);  // a failed reload keeps the rules
}

// The uptime is steady − start, formatted as padded two-digit fields. Hours are not capped: 360000
// s is 100h. A start later than steady gives zero, both in the message and in uptime_secs.
TEST(Handler, StatusUptimeIsPaddedAndNeverNegative) {
    Fixture f;
    const struct {
        std::chrono::seconds uptime;
        const char* message;
    } cases[] = {
        {0s, "TARVO running — up 00h 00m 00s"},       {-5s, "TARVO running — up 00h 00m 00s"},
        {59s, "TARVO running — up 00h 00m 59s"},      {3600s, "TARVO running — up 01h 00m 00s"},
        {360000s, "TARVO running — up 100h 00m 00s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        f.ctx->start = f.steady - c.uptime;
        const Response r = f.run(R"({"cmd":"status"})");
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ((*r.data)["uptime_secs"], std::max<std::int64_t>(0, c.uptime.count()));
    }
}

}  // namespace
}  // namespace tarvo::control
