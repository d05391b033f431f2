#pragma once

#include <string_view>

namespace tarvo::dashboard {

// The dashboard page, byte for byte the repository's web/dashboard.html, compiled in at build
// time. Static storage: the view stays valid for the whole run.
std::string_view page() noexcept;

}  // namespace tarvo::dashboard
