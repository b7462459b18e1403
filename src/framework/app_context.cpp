// The application context of this build.
#include "framework/app_context.h"

#include <cstdlib>
#include <string>

#include "build_config.h"

namespace vantrel::framework {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

#ifdef VANTREL_TEST_BUILD
// Loopback stand-ins of the cloud services for the window tests. Anything but
// http://127.0.0.1:<port> is ignored, so even a test build cannot be pointed
// elsewhere by its environment.
// Whether the entry was added.
bool add_test_entry(std::vector<HttpScopeEntry>& allow, const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return false;
  auto entry = parse_scope_pattern(std::string(value) + "/**");
  if (entry && entry->scheme == "http" && entry->host == "127.0.0.1" && entry->port != 0) {
    allow.push_back(*entry);
    return true;
  }
  return false;
}
#endif

}  // namespace

Result<HttpScopeEntry> parse_scope_pattern(std::string_view pattern) {
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) return fail("Invalid scope pattern");
  HttpScopeEntry entry;
  entry.scheme = lower_ascii(pattern.substr(0, scheme_end));
  if (entry.scheme != "https" && entry.scheme != "http") return fail("Invalid scope pattern");
  std::string_view rest = pattern.substr(scheme_end + 3);
  if (!rest.ends_with("/**")) return fail("Invalid scope pattern");
  std::string_view authority = rest.substr(0, rest.size() - 3);
  if (authority.empty() || authority.find_first_of("/@?#[]") != std::string_view::npos) {
    return fail("Invalid scope pattern");
  }
  entry.port = entry.scheme == "https" ? 443 : 80;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return fail("Invalid scope pattern");
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return fail("Invalid scope pattern");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("Invalid scope pattern");
    entry.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return fail("Invalid scope pattern");
  entry.host = lower_ascii(authority);
  return entry;
}

AppContext build_app_context() {
  AppContext context;
  context.product_name = build::PRODUCT_NAME;
  context.version = build::VERSION;
  context.package_name = "vantrel";
  context.identifier = build::IDENTIFIER;
  context.dev_url = "http://127.0.0.1:1420/";
  context.window = WindowConfig{
      .label = "main",
      .content = "index.html",
      .title = "Vantrel",
      .width = 1280,
      .height = 820,
      .min_width = 900,
      .min_height = 620,
  };
  context.capability.identifier = "bound-control";
  context.capability.description = "Control plane and media bucket for this build";
  // The control-plane host is the host of the base address the front end is
  // built with; both entries are https only, any path.
  const std::string control_plane = build::CONTROL_PLANE_BASE;
  const auto host_start = control_plane.find("://");
  std::string control_host = control_plane.substr(host_start == std::string::npos ? 0 : host_start + 3);
  control_host = control_host.substr(0, control_host.find('/'));
  for (const std::string& host : {control_host, std::string(build::OBJECT_STORAGE_HOST)}) {
    if (auto entry = parse_scope_pattern("https://" + host + "/**")) context.capability.http_allow.push_back(*entry);
  }
  context.control_plane_base = control_plane;
#ifdef VANTREL_TEST_BUILD
  if (add_test_entry(context.capability.http_allow, "VANTREL_TEST_CONTROL_PLANE_ORIGIN")) {
    context.control_plane_base = std::getenv("VANTREL_TEST_CONTROL_PLANE_ORIGIN");
  }
  add_test_entry(context.capability.http_allow, "VANTREL_TEST_OBJECT_STORAGE_ORIGIN");
#endif
  return context;
}

std::string content_security_policy(std::string_view local_asset_origin) {
  // The command channel is the ipc: scheme itself; local files come from the
  // loopback media server. Neither has a second (https or asset:) form here.
  const std::string asset(local_asset_origin);
  return "default-src 'self'; "
         "script-src 'self'; "
         "connect-src 'self' ipc: " + asset + "; "
         "img-src 'self' https: " + asset + " blob: data:; "
         "media-src 'self' https: " + asset + " blob:; "
         "style-src 'self' 'unsafe-inline'";
}

}  // namespace vantrel::framework
