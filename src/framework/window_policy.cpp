#include "framework/window_policy.h"

namespace vantrel::framework {

std::vector<std::string> page_origins(std::optional<std::string_view> dev_url) {
  std::vector<std::string> origins{std::string(APP_ORIGIN)};
  if (dev_url && !dev_url->empty()) {
    std::string dev(*dev_url);
    if (dev.ends_with('/')) dev.pop_back();
    origins.push_back(std::move(dev));
  }
  return origins;
}

bool command_origin_allowed(std::span<const std::string> origins, const char* origin) {
  if (origin == nullptr) return false;
  for (const std::string& allowed : origins) {
    if (allowed == origin) return true;
  }
  return false;
}

bool navigation_allowed(std::span<const std::string> origins, std::string_view uri) {
  for (const std::string& origin : origins) {
    if (uri == origin) return true;
    if (uri.size() > origin.size() && uri.starts_with(origin) && uri[origin.size()] == '/') return true;
  }
  return false;
}

bool context_menu_keeps(MenuItem item, BuildKind build) {
  if (build == BuildKind::Test) return true;
  return item == MenuItem::Other;
}

std::string dev_server_policy(std::string policy, std::string_view dev_origin) {
  const auto scheme_end = dev_origin.find("://");
  const std::string ws_origin =
      "ws://" + std::string(scheme_end == std::string_view::npos ? dev_origin : dev_origin.substr(scheme_end + 3));
  auto add_source = [&policy](std::string_view directive, const std::string& source) {
    const auto at = policy.find(directive);
    if (at != std::string::npos) policy.insert(at + directive.size(), " " + source);
  };
  add_source("script-src 'self'", "'unsafe-inline'");
  add_source("connect-src 'self'", ws_origin);
  return policy;
}

bool WebProcessRecovery::reload_after(WebProcessEnd reason, Clock::time_point now) {
  if (reason == WebProcessEnd::TerminatedByApi) return false;
  while (!reloads_.empty() && now - reloads_.front() >= RELOAD_WINDOW) reloads_.pop_front();
  if (static_cast<int>(reloads_.size()) >= RELOAD_LIMIT) return false;
  reloads_.push_back(now);
  return true;
}

}  // namespace vantrel::framework
