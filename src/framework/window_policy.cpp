#include "framework/window_policy.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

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

std::string reply_tag(std::string_view text) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string_view>{}(text)));
  return std::to_string(text.size()) + "-" + hash;
}

namespace {

// The tag of the last shared text tagged: a poll of an unchanged workspace
// hands over the very text of the previous poll, whose tag is known without
// reading its megabytes again. The weak pointer makes sure it is the same
// text, not a new one at a freed one's address.
struct SharedTagMemo {
  std::mutex mutex;
  std::weak_ptr<const std::string> text;
  std::string tag;
};

std::string shared_text_tag(const std::shared_ptr<const std::string>& text) {
  static SharedTagMemo memo;
  {
    std::lock_guard lock(memo.mutex);
    if (memo.text.lock() == text) {
      return memo.tag;
    }
  }
  std::string tag = reply_tag(*text);
  std::lock_guard lock(memo.mutex);
  memo.text = text;
  memo.tag = tag;
  return tag;
}

}  // namespace

void tag_reply(Reply& reply, std::string_view known) {
  if (reply.status != 200 || !reply.content_type.starts_with("application/json")) return;
  // A tag the reply's maker set names its text already.
  if (reply.tag.empty()) reply.tag = reply.shared_body ? shared_text_tag(reply.shared_body) : reply_tag(reply.body);
  if (!known.empty() && known == reply.tag) {
    reply.status = 204;
    reply.body.clear();
    reply.body.shrink_to_fit();
    reply.shared_body.reset();
  }
}

}  // namespace vantrel::framework
