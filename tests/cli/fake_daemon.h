#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

// What the fake daemon does with one request.
struct FakeReply {
    enum class Kind { Text, Close, Hold };
    Kind kind = Kind::Text;
    std::string text;  // written, then the connection is closed (Kind::Text)

    static FakeReply of(std::string text) { return {Kind::Text, std::move(text)}; }
    static FakeReply close() { return {Kind::Close, {}}; }  // closes without a reply
    static FakeReply hold() { return {Kind::Hold, {}}; }    // never answers
};

// A control socket with the daemon's exchange (read to end of stream, one reply, close),
// served on a thread of its own. Records every request in arrival order.
class FakeDaemon {
public:
    using Responder = std::function<FakeReply(const std::string& request)>;

    FakeDaemon(std::filesystem::path path, Responder responder);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    std::vector<std::string> requests() const;
    void set_responder(Responder responder);

private:
    void serve();

    std::filesystem::path path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    Responder responder_;                // guarded by mutex_
    std::vector<std::string> requests_;  // guarded by mutex_
    std::vector<int> held_;              // server thread only
    std::thread thread_;
};

}  // namespace tarvo::test
