// Update check: feed request, release document, version order, link vetting.
#include "update/update.h"

#include "base/json.h"
#include "base/semver.h"
#include "base/unicode.h"
#include "base/url.h"
#include "build_config.h"

namespace vantrel::update {

namespace {

using nlohmann::json;

// A member that counts only when it is a JSON string.
const json* text_member(const json& doc, const char* name) {
  // A document that is no object, a missing name and a value of another type all give null, so
  // callers can chain a second name. The pointer leads into `doc` and is valid only while that
  // lives.
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &*it;
}

// Trims first, then drops every leading v, so " vV1.5.3" becomes "1.5.3". The result is a view and
// owns nothing; the text passed in must outlive it.
std::string_view strip_version_prefix(std::string_view text) {
  text = base::trim_white_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// Compares whole entries of a comma-separated list exactly: a subdomain counts only when it is
// listed itself, and a space beside a comma would belong to the entry.
bool is_maker_host(std::string_view host) {
  std::string_view list = build::LINK_HOSTS_MAKER;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // On the last entry `comma` is npos and substr takes all that is left. The break below is
    // needed then, because npos + 1 wraps to 0 and the list would never get shorter.
    if (list.substr(0, comma) == host) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The innermost message: the JSON reader's own description.
AppError innermost(const AppError& error) {
  const AppError* e = &error;
  while (e->cause() != nullptr) e = e->cause();
  // A new error is built because message() gives only the outermost text, which for a parse
  // failure is a general one.
  return AppError(e->message());
}

}  // namespace

std::string current_version() { return build::VERSION; }

std::string update_feed_url() {
#ifdef VANTREL_TEST_BUILD
  if (auto test = feishu::loopback_override("VANTREL_TEST_RELEASE_FEED_URL", true)) return *test;
#endif
  return build::RELEASE_FEED_URL;
}

Result<std::string> fetch_update_feed(std::string_view url, std::string_view version,
                                      const feishu::HttpTransport& transport) {
  feishu::HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Vantrel/" + std::string(version)}};
  request.connect_timeout = std::chrono::seconds(6);
  request.total_timeout = std::chrono::seconds(10);
  request.body_limit = UPDATE_FEED_LIMIT;
  request.read_error_body = false;
  auto response = feishu::http_exchange(request, transport);
  if (!response) return fail(response.error());
  // The status is tested before the size flag, so an oversized error page is reported by its
  // status and not as a feed that is too large.
  if (response->status < 200 || response->status > 299) {
    return fail("检查更新失败（状态 " + std::to_string(response->status) + "）");
  }
  if (response->body_too_large) return fail(UPDATE_FEED_TOO_LARGE);
  return std::move(response->body);
}

Result<std::string> check_update_download_url(std::string_view link) {
  auto url = base::parse_url(base::trim_white_space(link));
  if (!url) return fail(url.error());
  if (!url->has_host()) return fail(DOWNLOAD_NO_HOST);
  // The form of the link is judged before its host: an http link to an unlisted host gets this
  // error, not DOWNLOAD_UNAUTHORISED.
  if (url->kind != base::UrlKind::special || url->scheme != "https" || url->has_credentials() || url->port) {
    return fail(DOWNLOAD_NOT_HTTPS);
  }
  // A maker host is accepted with any path. The release host also serves other projects, so there
  // the path must begin with the repository's own.
  const bool allowed = is_maker_host(url->host) ||
                       (url->host == build::RELEASE_REPO_HOST && url->path.starts_with(build::RELEASE_REPO_PATH));
  if (!allowed) return fail(DOWNLOAD_UNAUTHORISED);
  return url->href();
}

Result<json> check_update(std::string_view url, const feishu::HttpTransport& transport) {
  auto body = fetch_update_feed(url, current_version(), transport);
  if (!body) return fail(body.error());
  return update_info_from_feed(*body);
}

Result<json> update_info_from_feed(std::string_view body) {
  const std::string running = current_version();
  auto doc = base::parse_json(body);
  if (!doc) return fail(innermost(doc.error()));

  const json* version = text_member(*doc, "tag_name");
  // The second name is tried only when the first is absent or no string; an empty tag_name still
  // counts as found.
  if (version == nullptr) version = text_member(*doc, "version");
  if (version == nullptr) return fail(UPDATE_NO_VERSION);
  auto current = base::parse_semver(strip_version_prefix(running));
  if (!current) return fail(current.error());
  auto latest = base::parse_semver(strip_version_prefix(version->get_ref<const std::string&>()));
  if (!latest) return fail(latest.error());

  json download = nullptr;
  const json* link = text_member(*doc, "html_url");
  if (link == nullptr) link = text_member(*doc, "downloadUrl");
  if (link != nullptr) {
    // A link that fails vetting does not fail the check: `download` stays null and the version and
    // notes still reach the page.
    if (auto vetted = check_update_download_url(link->get_ref<const std::string&>())) download = *vetted;
  }
  std::string notes;
  const json* text = text_member(*doc, "body");
  if (text == nullptr) text = text_member(*doc, "notes");
  if (text != nullptr) notes = std::string(base::cut_code_points(text->get_ref<const std::string&>(), UPDATE_NOTES_MAX_CHARS));

  return json{{"currentVersion", current->text()},
              {"downloadUrl", download},
              {"hasUpdate", base::compare_semver(*latest, *current) > 0},
              {"latestVersion", latest->text()},
              {"notes", notes}};
}

}  // namespace vantrel::update
