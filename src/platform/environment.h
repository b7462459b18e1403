// The process environment as start-up leaves it: no proxy variables, so that
// no HTTP client of the process (the page's included) finds a proxy.
#pragma once

#include <array>

#include "base/error.h"

namespace vantrel::platform {

inline constexpr std::array<const char*, 6> PROXY_ENV_VARS = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};

// Removes every variable of PROXY_ENV_VARS (an absent one is no error). Call
// it before any other thread starts: the environment is not thread-safe.
Result<void> remove_proxy_env_vars();

}  // namespace vantrel::platform
