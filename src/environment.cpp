/*
 * Reads the daemon's environment variables once into an Environment and derives the terminal and
 * colour choices from them.
 */
#include "environment.h"

#include <cstdlib>

#include "util/strings.h"

namespace tarvo {
namespace {

std::optional<std::string> get(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at startup, before other threads run
    const char* v = std::getenv(name);
    // An unset variable stays nullopt, which is distinct from a variable set to an empty string;
    // log_colour depends on that difference.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

bool Environment::plain_terminal() const {
    return !term || !is_valid_utf8(*term) || *term == "dumb";
}

// NO_COLOR set to an empty string still allows colour, while NO_COLOR=1 turns it off.
bool Environment::log_colour() const { return !no_color || no_color->empty(); }

Environment read_environment() {
    return Environment{get("TERM"),          get("NO_COLOR"),      get("TARVO_LOG"),
                       get("HOSTNAME"),      get("NOTIFY_SOCKET"), get("WATCHDOG_USEC"),
                       get("WATCHDOG_PID")};
}

}  // namespace tarvo
