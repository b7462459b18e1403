// Feishu device-code login and status through lark-cli.
//
// The login state is one process-wide value: an atomic in-progress flag and
// the pending device code behind a small lock. The lock carries a broken mark
// that is set when a thread unwinds while holding it (as a poisoned mutex
// would) and is never cleared; every later start or finish then fails at the
// lock. The flag and the lock never meet the database lock or a child run.
#include "feishu/login.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "base/url.h"
#include "build_config.h"
#include "feishu/reply.h"
#include "policy/external_links.h"

namespace vantrel::feishu {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// `mutex` guards `poisoned` and `pending_device_code`. `in_progress` is atomic and stands apart,
// because it stays set during a child run, when the mutex must not be held.
struct LoginState {
  std::atomic<bool> in_progress{false};
  std::mutex mutex;
  bool poisoned = false;
  std::optional<std::string> pending_device_code;
};

LoginState& login_state() {
  static LoginState state;
  return state;
}

std::atomic<bool> g_fail_next_thread{false};

// Holds the login-state lock; breaks it when dropped during unwinding.
class LoginStateGuard {
 public:
  LoginStateGuard() : lock_(login_state().mutex), uncaught_(std::uncaught_exceptions()) {}
  // Comparing with the count taken at construction means that a guard created while another
  // exception is already unwinding does not break the lock by itself. This body runs before lock_
  // is destroyed, so the mark is written with the mutex still held.
  ~LoginStateGuard() {
    if (std::uncaught_exceptions() > uncaught_) login_state().poisoned = true;
  }
  bool poisoned() const { return login_state().poisoned; }
  void release() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  int uncaught_;
};

// Clears the in-progress flag on every way out.
class InProgress {
 public:
  // The compare-and-exchange lets one caller through; others get nothing at once and do not wait.
  // Start and finish share the flag, so they exclude each other as well.
  static std::optional<InProgress> take() {
    bool expected = false;
    if (!login_state().in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
    return InProgress();
  }
  // Wrapping the object in the optional moves it. The moved-from object must give up ownership, or
  // its destructor would clear the flag that was just taken.
  InProgress(InProgress&& other) noexcept : owns_(std::exchange(other.owns_, false)) {}
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  ~InProgress() {
    if (owns_) login_state().in_progress.exchange(false);
  }

 private:
  InProgress() = default;
  bool owns_ = true;
};


// Either sign is enough: `available` true, or `status` equal to "ready". Values of other types,
// such as the string "true" for `available`, do not count.
bool identity_ready(const json& reply, const char* who) {
  const json& available = json_at(reply, {"identities", who, "available"});
  if (available.is_boolean() && available.get<bool>()) return true;
  const json& status = json_at(reply, {"identities", who, "status"});
  return status.is_string() && status.get_ref<const std::string&>() == "ready";
}

std::string cut_chars(const std::string& text, std::size_t max) {
  return std::string(base::cut_code_points(text, max));
}

bool valid_device_code(std::string_view code) {
  // The code becomes an argument of lark-cli, where a leading "-" could be read as an option. The
  // length limit counts bytes, not characters.
  if (code.empty() || code.size() > DEVICE_CODE_MAX_BYTES || code.front() == '-') return false;
  std::size_t pos = 0;
  while (pos < code.size()) {
    auto cp = base::next_code_point(code, pos);
    if (!cp) return false;
    if (base::is_control(*cp) || base::is_white_space(*cp)) return false;
  }
  return true;
}

bool is_official_host(std::string_view host) {
  std::string_view list = build::LINK_DOMAINS_FEISHU;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view domain = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // An empty item would otherwise match any host that ends in a dot.
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The order decides: start_feishu_login takes the first path that holds a non-blank string. At
// each level the complete link stands before the plain verification_uri, as it normally carries
// the user code already.
const std::vector<std::vector<const char*>> VERIFICATION_LINK_PATHS = {
    {"verification_url"}, {"data", "verification_url"}, {"verification_uri_complete"}, {"verification_uri"},
    {"verificationUrl"},  {"url"},                      {"data", "verification_uri_complete"},
    {"data", "verification_uri"}};

}  // namespace

AppError login_state_poisoned_error() { return AppError(LOGIN_STATE_POISONED); }
AppError login_thread_join_error() { return AppError(LOGIN_THREAD_FAILED); }

Result<std::string> check_official_feishu_url(std::string_view link, const char* invalid_message,
                                              const char* unauthorised_message) {
  std::string_view text = base::trim_white_space(link);
  // URL parsers for web schemes treat a backslash as a slash, so it is refused in the raw text,
  // before parsing could hide it.
  if (text.empty() || text.find('\\') != std::string_view::npos) return fail(invalid_message);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::next_code_point(text, pos);
    if (!cp) continue;  // the parser refuses invalid UTF-8
    // Done on the raw text because a URL parser may silently drop tabs and line breaks. The ranges
    // cover the space, both control blocks and DEL.
    if (*cp < 0x21 || (*cp >= 0x7F && *cp <= 0x9F) || base::is_white_space(*cp)) return fail(invalid_message);
  }
  auto url = base::parse_url(text);
  if (!url) return fail(url.error());
  if (!url->has_host()) return fail(unauthorised_message);
  std::string host = url->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Any port the parser reports is refused, and so is a user name or password. Faults of form give
  // `invalid_message`; a host that is absent or not listed gives `unauthorised_message`.
  if (url->kind != base::UrlKind::special || url->scheme != "https" || url->port || url->has_credentials()) {
    return fail(invalid_message);
  }
  // is_official_host looks at the end of the name only, so ".example.com" would pass there as a
  // subdomain; empty labels have to be caught here.
  if (host.starts_with('.') || host.find("..") != std::string::npos) return fail(unauthorised_message);
  if (!is_official_host(host)) return fail(unauthorised_message);
  // The caller gets the parsed link written out again, so what is opened is what was checked, not
  // the raw text.
  return url->href();
}

Result<json> feishu_cli_auth_status(const std::optional<fs::path>& tool) {
  json status = {{"installed", false}, {"brand", ""}, {"userReady", false}, {"botReady", false}, {"userName", ""}};
  // No tool is a normal answer, not an error: all five members are there, with `installed` false.
  if (!tool) return status;
  auto run = run_lark_cli(*tool, {"auth", "status", "--json"}, AUTH_STATUS_TIMEOUT);
  if (!run) return fail(run.error());
  json reply;  // null when the output does not read
  if (auto parsed = parse_cli_json(run->stdout_bytes)) reply = std::move(*parsed);
  status["installed"] = true;
  // A failed run never counts as ready, whatever its output says. The name and brand below are
  // still taken from that output.
  status["userReady"] = run->success && identity_ready(reply, "user");
  status["botReady"] = run->success && identity_ready(reply, "bot");
  const json& user_name = json_at(reply, {"identities", "user", "userName"});
  status["userName"] = user_name.is_string() ? cut_chars(user_name.get<std::string>(), USER_NAME_MAX_CHARS) : "";
  const json& brand = json_at(reply, {"brand"});
  // The brand falls back to "feishu" for an installed tool that names none; the empty brand is
  // left for "not installed".
  status["brand"] = brand.is_string() ? cut_chars(brand.get<std::string>(), BRAND_MAX_CHARS) : "feishu";
  return status;
}

Result<json> feishu_cli_status() { return feishu_cli_auth_status(find_lark_cli()); }

Result<json> start_feishu_login() {
  auto tool = require_lark_cli();
  if (!tool) return fail(tool.error());
  // Held until the function returns, so it covers the child run, the opening of the link and the
  // storing of the code.
  auto busy = InProgress::take();
  if (!busy) return fail(LOGIN_IN_PROGRESS);

  auto run = run_lark_cli(*tool, {"auth", "login", "--domain", "base", "--no-wait", "--json"}, LOGIN_START_TIMEOUT);
  if (!run) return fail(run.error());
  auto reply = parse_cli_json(run->stdout_bytes);
  if (!reply) return fail(reply.error());
  if (!run->success || reply_said_not_ok(*reply)) return fail(LOGIN_START_FAILED);

  std::optional<std::string> link;
  for (const auto& path : VERIFICATION_LINK_PATHS) {
    const json& value = json_at(*reply, path);
    if (!value.is_string()) continue;
    std::string_view trimmed = base::trim_white_space(value.get_ref<const std::string&>());
    // A blank value does not end the search; the next path is tried.
    if (trimmed.empty()) continue;
    link = std::string(trimmed);
    break;
  }
  if (!link) return fail(LOGIN_NO_LINK);
  // The link comes from the tool's output and is about to be opened, so it must pass the host
  // check first.
  auto url = check_official_feishu_url(*link, AUTH_LINK_INVALID, AUTH_LINK_UNAUTHORISED);
  if (!url) return fail(url.error());

  std::optional<std::string> device_code;
  for (const std::vector<const char*>& path :
       std::vector<std::vector<const char*>>{{"device_code"}, {"deviceCode"}, {"data", "device_code"}}) {
    const json& value = json_at(*reply, path);
    if (!value.is_string()) continue;
    std::string trimmed(base::trim_white_space(value.get_ref<const std::string&>()));
    // Unlike the link search, the first path that holds a string settles it: the break runs even
    // when the code is invalid, and the login then fails with LOGIN_NO_DEVICE_CODE.
    if (valid_device_code(trimmed)) device_code = std::move(trimmed);
    break;
  }
  if (!device_code) return fail(LOGIN_NO_DEVICE_CODE);

  std::string user_code;
  for (const std::vector<const char*>& path :
       std::vector<std::vector<const char*>>{{"user_code"}, {"userCode"}, {"data", "user_code"}}) {
    const json& value = json_at(*reply, path);
    if (!value.is_string()) continue;
    user_code = cut_chars(value.get<std::string>(), USER_CODE_MAX_CHARS);
    break;
  }

  // Opened before the code is stored, so a failure here leaves the pending code as it was.
  if (auto opened = policy::open_external_link(*url); !opened) return fail(opened.error());

  {
    LoginStateGuard guard;
    if (guard.poisoned()) return fail(login_state_poisoned_error());
    // Replaces any code left by an earlier start. The reply below leaves the device code out; it
    // stays in this process for finish_feishu_login.
    login_state().pending_device_code = std::move(*device_code);
  }
  return json{{"started", true}, {"url", *url}, {"userCode", user_code}};
}

Result<CliRunResult> run_cli_device_login(fs::path tool, std::string device_code, std::chrono::milliseconds timeout) {
  return run_lark_cli(tool, {"auth", "login", "--device-code", device_code, "--json"}, timeout);
}

Result<json> finish_feishu_login() {
  auto tool = require_lark_cli();
  if (!tool) return fail(tool.error());
  auto busy = InProgress::take();
  if (!busy) return fail(LOGIN_IN_PROGRESS);

  std::optional<std::string> code;
  {
    LoginStateGuard guard;
    if (guard.poisoned()) return fail(login_state_poisoned_error());
    // Taking the code clears it, so each start allows one finish. After a failed or timed-out wait
    // the user has to start again.
    code = std::exchange(login_state().pending_device_code, std::nullopt);
  }
  if (!code) return fail(LOGIN_NOT_STARTED);

  // The wait runs on its own thread; an exception there is caught and
  // reported as the thread's abnormal end, never carried out of it.
  std::optional<Result<CliRunResult>> outcome;
  // Written by the waiter and read here without a lock; join() orders the two.
  bool abnormal = false;
  try {
    // Captures the path and code by copy, the outcome and flag by reference, which is sound
    // because join() runs before they go out of scope. The std::thread constructor throws when no
    // thread can be created, and the outer catch reports that.
    std::thread waiter([&, path = *tool, device = *code] {
      try {
        if (g_fail_next_thread.exchange(false)) throw std::runtime_error("login wait failed");
        outcome = run_cli_device_login(path, device, DEVICE_LOGIN_TIMEOUT);
      } catch (...) {
        abnormal = true;
      }
    });
    waiter.join();
  } catch (const std::exception&) {
    return fail(LOGIN_THREAD_NOT_STARTED);
  }
  if (abnormal || !outcome) return fail(login_thread_join_error());
  if (!*outcome) return fail(outcome->error());
  const CliRunResult& run = **outcome;

  // A boolean `ok` in the reply replaces the exit status as verdict, but the test below needs
  // both: exit 0 with `ok` false fails, and so does a failed exit with `ok` true. Without a
  // readable `ok`, the exit status decides alone.
  bool verdict = run.success;
  if (auto reply = parse_cli_json(run.stdout_bytes)) {
    const json& ok = json_at(*reply, {"ok"});
    if (ok.is_boolean()) verdict = ok.get<bool>();
  }
  if (!run.success || !verdict) return fail(LOGIN_NOT_COMPLETED);

  reset_cli_probe();
  auto status = feishu_cli_auth_status(*tool);
  if (!status) return fail(status.error());
  // `authorized` comes from the fresh status query, not from the login run, so it can be false
  // even after a login that completed.
  return json{{"authorized", (*status)["userReady"]}, {"status", *status}};
}

void poison_login_state_for_testing(bool poisoned) {
  // Uses a plain lock, not LoginStateGuard, since this must also work on a broken state. No other
  // code shown in this unit takes the mark away.
  std::lock_guard lock(login_state().mutex);
  login_state().poisoned = poisoned;
}

void reset_login_state_for_testing() {
  // Drops only the pending code; the in-progress flag and the broken mark stay as they are.
  std::lock_guard lock(login_state().mutex);
  login_state().pending_device_code.reset();
}

// Works once: the waiter swaps the flag back to false as it reads it, then throws in place of
// running the tool.
void fail_next_login_thread_for_testing() { g_fail_next_thread.store(true); }

}  // namespace vantrel::feishu
