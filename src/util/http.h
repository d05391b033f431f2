#pragma once

// Every Beast include goes through this header, after Asio's wrapper.
#include "util/net.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarvo {
namespace beast = boost::beast;
namespace http = boost::beast::http;
}  // namespace tarvo
