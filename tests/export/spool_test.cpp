/*
 * Tests Spool, an on-disk queue of segments. Each write stores a batch of JSON lines as one file
 * named with a zero-padded sequence number and a 32-character key. load, front, read_front,
 * pop_front and drop_front hand segments back oldest first, also to a new Spool over the same
 * directory. The order of calls is: build the Spool from Options, call load, then write and read.
 * The tests check its counters (events, bytes, spooled_total, dropped_total), the byte limit that
 * evicts old segments, and the checks that stop it from reading files it did not write or using
 * directories others can write to.
 */
#include "export/spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarvo::exports {
namespace {

namespace fs = std::filesystem;

// Owner given by chown in the cases that need a foreign owner; those cases run only as root.
constexpr uid_t kNobody = 65534;

// Events `from` .. `to`-1, every line as long as the others.
std::vector<std::string> events(std::size_t from, std::size_t to) {
    std::vector<std::string> lines;
    // The six-digit zero-padded counter gives every line the same length, so byte totals are
    // multiples of kLineBytes; event 7, for example, is {"n":000007} and a newline.
    for (std::size_t i = from; i < to; ++i) lines.push_back(fmt::format("{{\"n\":{:06}}}\n", i));
    return lines;
}
// Length of one line including its newline; byte limits and expected byte totals are expressed in
// these units.
const std::uint64_t kLineBytes = events(0, 1).front().size();

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // Sorting makes the result independent of the order in which the directory is iterated.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The keys of a fresh Spool's segments over `dir`, oldest first; it delivers them all.
std::vector<std::string> keys_loaded(const Spool::Options& o) {
    Spool s(o);
    s.load();
    std::vector<std::string> keys;
    // Each pop removes that segment's file, so the directory is empty once this returns.
    for (; !s.empty(); s.pop_front()) keys.push_back(s.front().key);
    return keys;
}

class SpoolTest : public ::testing::Test {
protected:
    // Each test or case gets its own subdirectory of the temporary directory. The default limit of
    // 1 << 20 bytes is far above anything these tests write, so only the byte-limit test evicts.
    // The what text prefixes the log messages the tests search for.
    Spool::Options options(const std::string& name, std::uint64_t limit = 1 << 20) const {
        Spool::Options o;
        o.dir = dir_ / name;
        o.limit_bytes = limit;
        o.what = "Fleet";
        o.log_target = "tarvo::export::fleet";
        return o;
    }
    test::TempDir dir_;
};

TEST_F(SpoolTest, SegmentsComeBackOldestFirstAcrossAReload) {
    const auto o = options("spool");
    const std::vector<std::vector<std::string>> batches = {events(0, 3), events(3, 4),
                                                           events(4, 9)};
    std::vector<std::string> keys;
    {
        Spool s(o);
        s.load();
        for (const auto& b : batches) {
            keys.push_back(random_key());
            EXPECT_EQ(s.write(b, keys.back()), b.size());
        }
        EXPECT_EQ(s.events(), 9U);
        EXPECT_EQ(s.bytes(), 9 * kLineBytes);
        EXPECT_EQ(s.spooled_total(), 9U);
        EXPECT_EQ(s.dropped_total(), 0U);
        // The spool creates its directory with read, write and execute for the owner only, and
        // nothing for group or others.
        EXPECT_EQ(fs::status(o.dir).permissions(), fs::perms::owner_all);
    }
    {
        Spool s(o);
        s.load();
        ASSERT_EQ(s.size(), 3U);
        EXPECT_EQ(s.events(), 9U);
        EXPECT_EQ(s.bytes(), 9 * kLineBytes);
        EXPECT_EQ(s.spooled_total(), 0U) << "written by an earlier run";
        const auto first = s.read_front();
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, batches[0]);
        EXPECT_EQ(s.front().key, keys[0]);
        EXPECT_EQ(s.front().events, 3U);
        const fs::path oldest = s.front().path;
        s.pop_front();
        EXPECT_FALSE(fs::exists(oldest)) << "a popped segment's file is gone";
        EXPECT_EQ(names_in(o.dir).size(), 2U);
        EXPECT_EQ(s.events(), 6U);
        // A segment written after a reload goes behind the ones the earlier run left.
        keys.push_back(random_key());
        EXPECT_EQ(s.write(events(9, 11), keys.back()), 2U);
    }
    // A third Spool must return the two segments the first run left, then the one the second run
    // added, each with its key and lines intact.
    Spool s(o);
    s.load();
    const std::vector<std::vector<std::string>> left = {batches[1], batches[2], events(9, 11)};
    const std::vector<std::string> left_keys = {keys[1], keys[2], keys[3]};
    for (std::size_t i = 0; i < left.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(s.front().key, left_keys[i]);
        const auto lines = s.read_front();
        ASSERT_TRUE(lines) << lines.error();
        EXPECT_EQ(*lines, left[i]);
        s.pop_front();
    }
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.events(), 0U);
    EXPECT_EQ(s.bytes(), 0U);
    // Once every segment is popped, both counters are zero and no file remains, temporary or
    // otherwise.
    EXPECT_TRUE(names_in(o.dir).empty());
}

// What a caller hands in cannot name a file outside the directory, nor lose an event.
TEST_F(SpoolTest, WriteKeepsLinesAndNamesWithinBounds) {
    // A well-formed key is kept as given. A key holding a path, upper-case letters or the wrong
    // length is replaced by another 32-character key, so the file still lands inside the directory
    // and load still finds it.
    const std::string good_key = random_key();
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string key;
        std::vector<std::string> read;  // what comes back
        bool key_kept;
    } cases[] = {
        {"plain", {"{\"a\":1}\n", "{\"b\":2}\n"}, good_key, {"{\"a\":1}\n", "{\"b\":2}\n"}, true},
        {"line_without_its_feed", {"{\"a\":1}", "{\"b\":2}\n"}, good_key,
         {"{\"a\":1}\n", "{\"b\":2}\n"}, true},
        {"empty_lines_are_no_events", {"\n", "", "{\"a\":1}\n"}, good_key, {"{\"a\":1}\n"}, true},
        {"key_with_a_path", {"{\"a\":1}\n"}, "../../../../../../../../tmp/xy.j", {"{\"a\":1}\n"},
         false},
        {"upper_case_key", {"{\"a\":1}\n"}, "0123456789ABCDEF0123456789ABCDEF", {"{\"a\":1}\n"},
         false},
        {"short_key", {"{\"a\":1}\n"}, "abc", {"{\"a\":1}\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto o = options(c.name);
        {
            Spool s(o);
            s.load();
            // The return value is the number of events kept. A line missing its newline gets one,
            // and empty lines are not events, so {"\n", "", line} stores one event.
            EXPECT_EQ(s.write(c.lines, c.key), c.read.size());
            EXPECT_EQ(s.spooled_total(), c.read.size());
        }
        // A fresh Spool checks what load recovers from disk, not what the writing instance
        // remembers.
        Spool s(o);
        s.load();
        ASSERT_EQ(s.size(), 1U) << "the segment is in the directory, under a name load knows";
        EXPECT_EQ(s.front().events, c.read.size());
        EXPECT_EQ(s.front().key == c.key, c.key_kept);
        EXPECT_EQ(s.front().key.size(), 32U);
        const auto lines = s.read_front();
        ASSERT_TRUE(lines) << lines.error();
        EXPECT_EQ(*lines, c.read);
    }
    Spool s(options("nothing"));
    s.load();
    // A batch with no events writes no segment and counts nothing as dropped.
    EXPECT_EQ(s.write({"\n", ""}, good_key), 0U);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.dropped_total(), 0U);
}

// Limits are whole numbers of equal lines, so each case reads in line counts. With a limit of 15
// and batches 5, 5, 5, 10, the last write evicts the two oldest batches, since 10 + 10 is over 15
// but 5 + 10 fits, leaving 15 lines and 10 dropped. A batch of 16 never fits and is refused
// outright.
TEST_F(SpoolTest, ByteLimitEvictsTheOldest) {
    const struct {
        const char* name;
        std::uint64_t limit_lines;          // the bound, in lines
        std::vector<std::size_t> batches;   // events per batch, oldest first
        std::vector<std::size_t> kept;      // the batches left, oldest first
        std::uint64_t dropped;
    } cases[] = {
        {"within_the_limit", 15, {5, 5, 5}, {0, 1, 2}, 0},
        {"one_past_the_limit", 15, {5, 5, 5, 5}, {1, 2, 3}, 5},
        {"a_large_batch_evicts_two", 15, {5, 5, 5, 10}, {2, 3}, 10},
        {"a_batch_larger_than_the_limit_is_refused", 15, {5, 16}, {0}, 16},
        {"a_batch_of_exactly_the_limit_evicts_all", 15, {5, 5, 15}, {2}, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        const auto o = options(c.name, c.limit_lines * kLineBytes);
        std::vector<std::string> keys;
        std::uint64_t written = 0;
        {
            Spool s(o);
            s.load();
            std::size_t from = 0;
            for (const std::size_t n : c.batches) {
                keys.push_back(random_key());
                written += s.write(events(from, from + n), keys.back());
                from += n;
                // The stored byte total never exceeds the limit after any write.
                EXPECT_LE(s.bytes(), o.limit_bytes);
            }
            EXPECT_EQ(s.dropped_total(), c.dropped);
            EXPECT_EQ(s.spooled_total(), written);
            // A refused batch is neither stored nor counted as spooled, so dropped_total equals
            // the evicted events plus the refused ones.
            const std::uint64_t refused = from - written;  // too large to spool at all
            std::uint64_t kept_events = 0;
            for (const std::size_t i : c.kept) kept_events += c.batches[i];
            EXPECT_EQ(written - kept_events + refused, c.dropped) << "evicted plus refused";
            EXPECT_EQ(s.size(), c.kept.size());
            EXPECT_EQ(s.events(), kept_events);
            EXPECT_EQ(s.bytes(), kept_events * kLineBytes);
        }
        std::vector<std::string> kept_keys;
        for (const std::size_t i : c.kept) kept_keys.push_back(keys[i]);
        EXPECT_EQ(names_in(o.dir).size(), c.kept.size()) << "evicted files are deleted";
        // A reload finds only the surviving segments, with their keys in the original oldest-first
        // order.
        EXPECT_EQ(keys_loaded(o), kept_keys);
        const auto text = log.text();
        // The full-spool message appears in the log if and only if something was dropped.
        EXPECT_EQ(text.find("Fleet spool full — oldest events dropped") != std::string::npos,
                  c.dropped > 0)
            << text;
    }
}

// Files the spool did not write itself in full are never read: a half-written temporary
// file is removed, anything not a regular file of the daemon's own user with a segment's
// name is left alone.
TEST_F(SpoolTest, LoadIgnoresWhatItDidNotWrite) {
    enum class Kind { File, Link, Directory };
    const struct {
        const char* name;
        std::string planted;  // file name
        Kind kind;
        uid_t owner;
        bool removed;  // by load
        const char* logged;
    } cases[] = {
        {"foreign_owner", fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'a')), Kind::File,
         kNobody, false, "Fleet spool file not owned by the daemon — ignored"},
        {"half_written", fmt::format("{:020}-{}.jsonl.part", 5, std::string(32, 'a')),
         Kind::File, ::geteuid(), true, nullptr},
        {"symbolic_link", fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'b')), Kind::Link,
         ::geteuid(), false, nullptr},
        {"directory", fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'c')), Kind::Directory,
         ::geteuid(), false, nullptr},
        {"upper_case_key", fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'D')), Kind::File,
         ::geteuid(), false, nullptr},
        {"short_sequence", fmt::format("{:019}-{}.jsonl", 0, std::string(32, 'e')), Kind::File,
         ::geteuid(), false, nullptr},
    };
    // A file outside the spool directory, which the symbolic-link case points at; following the
    // link would bring in a foreign event.
    const fs::path outside = dir_ / "outside.jsonl";
    test::write_file(outside, events(100, 110).front());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // chown needs root
        test::LogCapture log;
        const auto o = options(c.name);
        const std::string key = random_key();
        {
            Spool s(o);
            s.load();
            // A genuine segment is written first, so each case can check that load keeps it and
            // takes nothing else.
            ASSERT_EQ(s.write(events(0, 2), key), 2U);
        }
        const fs::path planted = o.dir / c.planted;
        switch (c.kind) {
            case Kind::File:
                test::write_file(planted, events(900, 903).front());
                // A group of -1 leaves the file's group unchanged, as chown defines.
                ASSERT_EQ(::chown(planted.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
                break;
            case Kind::Link: fs::create_symlink(outside, planted); break;
            case Kind::Directory: fs::create_directory(planted); break;
        }
        Spool s(o);
        s.load();
        // Whatever was planted beside it, only the genuine segment is loaded, with its key, count
        // and lines.
        ASSERT_EQ(s.size(), 1U);
        EXPECT_EQ(s.front().key, key);
        EXPECT_EQ(s.events(), 2U);
        const auto lines = s.read_front();
        ASSERT_TRUE(lines) << lines.error();
        EXPECT_EQ(*lines, events(0, 2));
        // symlink_status does not follow links, so a planted link counts as present. Load deletes
        // only the half-written .part file and leaves every other planted entry on disk.
        EXPECT_EQ(fs::exists(fs::symlink_status(planted)), !c.removed);
        if (c.logged) {
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        }
    }
}

// A segment handed to another user after load is not read: its events count as dropped.
TEST_F(SpoolTest, ASegmentNoLongerOwnedIsDroppedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    test::LogCapture log;
    Spool s(options("spool"));
    s.load();
    ASSERT_EQ(s.write(events(0, 4), random_key()), 4U);
    ASSERT_EQ(s.write(events(4, 5), random_key()), 1U);
    const fs::path first = s.front().path;
    ASSERT_EQ(::chown(first.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    // Ownership is checked again when a segment is read, not only at load, so read_front fails and
    // returns the reason as its error.
    const auto lines = s.read_front();
    ASSERT_FALSE(lines);
    EXPECT_NE(lines.error().find("not by the daemon"), std::string::npos) << lines.error();
    // drop_front deletes the unreadable file and counts its four events as dropped, while the next
    // segment stays readable.
    s.drop_front(lines.error());
    EXPECT_EQ(s.dropped_total(), 4U);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(s.events(), 1U);
    ASSERT_EQ(s.size(), 1U);
    const auto next = s.read_front();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, events(4, 5));
    EXPECT_NE(log.text().find("Fleet spool file unreadable — events dropped"), std::string::npos);
}

// Others must not feed the bus or the collector through the spool: a directory they could
// write to is not used at all, and what would have been spooled is dropped.
TEST_F(SpoolTest, RefusesADirectoryOthersCanWriteTo) {
    const struct {
        const char* name;
        fs::perms mode;
        uid_t owner;
        bool link;  // the spool path is a symbolic link to the directory
    } cases[] = {
        {"world_writable", fs::perms::all, ::geteuid(), false},
        {"group_writable", fs::perms::owner_all | fs::perms::group_write, ::geteuid(), false},
        {"others_writable", fs::perms::owner_all | fs::perms::others_write, ::geteuid(), false},
        {"foreign_owner", fs::perms::owner_all, kNobody, false},
        {"symbolic_link", fs::perms::owner_all, ::geteuid(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // chown needs root
        test::LogCapture log;
        auto o = options(c.name);
        // In the link case the real directory sits beside the spool path, and the spool path is
        // then made a symbolic link to it.
        const fs::path real = c.link ? dir_ / fmt::format("{}-target", c.name) : o.dir;
        fs::create_directories(real);
        // A segment left there, which load must not take either.
        const fs::path planted = real / fmt::format("{:020}-{}.jsonl", 0, std::string(32, 'a'));
        test::write_file(planted, events(900, 901).front());
        // fs::permissions replaces all mode bits by default, so each case gives the full mode it
        // wants, such as owner_all plus group_write.
        fs::permissions(real, c.mode);
        ASSERT_EQ(::chown(real.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        if (c.link) fs::create_directory_symlink(real, o.dir);
        // Load must take nothing from a refused directory. Both writes return 0, and dropped_total
        // counts all five events from the two batches.
        Spool s(o);
        s.load();
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.write(events(0, 3), random_key()), 0U);
        EXPECT_EQ(s.write(events(3, 5), random_key()), 0U);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(s.spooled_total(), 0U);
        EXPECT_EQ(s.dropped_total(), 5U);
        // Refusing the directory leaves it as it was: the planted segment is neither read nor
        // deleted, and no new file appears.
        EXPECT_EQ(names_in(real), std::vector<std::string>{planted.filename().string()});
        const auto text = log.text();
        EXPECT_NE(text.find("Fleet spool directory refused — undelivered events are dropped"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Fleet spool write failed — events dropped"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvo::exports
