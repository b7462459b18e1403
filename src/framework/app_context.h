// The fixed configuration the window layer runs the program with: identity,
// the one window, the page's content security policy and the HTTP facility's
// allow-list. Built once at start; nothing in it changes while the program
// runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::framework {

struct WindowConfig {
  std::string label;
  std::string content;  // the entry document of the embedded front end
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// One allow-list entry of the HTTP facility: a request passes only when its
// parsed scheme, host and port are exactly these (any path and query).
struct HttpScopeEntry {
  std::string scheme;  // "https" (test builds may add "http" loopback entries)
  std::string host;    // lower case
  std::uint16_t port = 0;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<HttpScopeEntry> http_allow;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;
  std::string dev_url;  // the development server's page (test builds only load it)
  // The control plane the page talks to: the build's base address, or in a
  // test build the loopback stand-in that the allow-list admits as well.
  std::string control_plane_base;
  WindowConfig window;
  Capability capability;
};

// The application context of this build (see build_config.h for the hosts).
// In a test build the environment variables VANTREL_TEST_CONTROL_PLANE_ORIGIN
// and VANTREL_TEST_OBJECT_STORAGE_ORIGIN may each add one loopback entry of
// the form http://127.0.0.1:<port>; the release build never reads them.
AppContext build_app_context();

// The page's content security policy, six directives in a fixed order.
// `local_asset_origin` is the origin of the loopback media server
// ("http://127.0.0.1:<port>").
std::string content_security_policy(std::string_view local_asset_origin);

// Parses an allow-list entry written as a URL pattern "<scheme>://<host>[:port]/**".
Result<HttpScopeEntry> parse_scope_pattern(std::string_view pattern);

}  // namespace vantrel::framework
