#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace tarvo::cli {

// Why no reply came back. The text is the one line the operator sees.
struct ClientError {
    enum class Kind {
        NotRunning,        // no socket file, or nobody listening behind it
        PermissionDenied,  // the socket file refuses this user
        Unreachable,       // any other failure to connect
        Timeout,           // no whole reply in time
        NoReply,           // the daemon closed without writing anything
    };
    Kind kind;
    std::string text;
    const std::string& message() const { return text; }
};

// One exchange on the control socket at `socket_path`: connects, writes `request`, closes
// the sending direction and reads the reply to end of stream. `timeout` bounds the whole
// exchange, connecting included.
Expected<std::string, ClientError> exchange(const std::string& socket_path,
                                            std::string_view request,
                                            std::chrono::milliseconds timeout);

}  // namespace tarvo::cli
