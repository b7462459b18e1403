// The window layer: one GTK window holding one WebKit web view that shows the
// embedded front end from the application origin app://localhost, and the
// command channel through which the page calls the program.
//
// The page sees a frozen window.__VANTREL_IPC__ with
//   invoke(command, payload) -> Promise   (JSON reply, ArrayBuffer for bytes;
//                                          rejects with the one error text)
//   invokeTagged(command, payload, tag) -> Promise<{tag, unchanged, value}>
//                                          (as invoke for a JSON reply, which
//                                          is not sent again while its text is
//                                          the one `tag` names; see
//                                          tag_reply in window_policy.h)
//   assetUrl(path) -> string               (local-asset URL of an admitted file)
// Each call is a POST to ipc://localhost/<command> whose body is the payload
// as JSON. The router gets it on a worker thread; its reply is handed back to
// the main loop, which finishes the request. Names the router does not handle
// go to the layer's own commands (the HTTP facility) or fail as unknown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "framework/app_context.h"
#include "framework/embedded_assets.h"
#include "platform/app_host.h"

namespace vantrel::framework {

struct Invocation {
  Invocation(std::string command_name, std::string payload, std::optional<std::string> tag = std::nullopt)
      : command(std::move(command_name)), body(std::move(payload)), known_tag(std::move(tag)) {}

  std::string command;
  std::string body;  // the payload as the page sent it (JSON text)
  // invokeTagged only: the tag of the reply the page holds ("" for none).
  std::optional<std::string> known_tag;
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string tag;  // names the JSON text of a tagged reply (invokeTagged)
  // Used instead of `body` when set: a large text its maker keeps too (the
  // window's last snapshot), sent without a copy.
  std::shared_ptr<const std::string> shared_body;

  static Reply json(std::string text) { return Reply{200, "application/json", std::move(text), {}, {}}; }
  static Reply json(std::shared_ptr<const std::string> text) {
    return Reply{200, "application/json", {}, {}, std::move(text)};
  }
  static Reply bytes(std::string data) { return Reply{200, "application/octet-stream", std::move(data), {}, {}}; }
  // A failure: a non-2xx status whose body is the one error text.
  static Reply error(std::string message, int status = 400) {
    return Reply{status, "text/plain; charset=utf-8", std::move(message), {}, {}};
  }

  const std::string& text() const { return shared_body ? *shared_body : body; }
};

// Runs on a worker thread; an empty optional means "not mine".
using CommandRouter = std::function<std::optional<Reply>(const Invocation&)>;

// What the set-up hook gets of the running layer.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual const AppContext& context() const = 0;
  virtual platform::AppHost& host() = 0;
};

using SetupHook = std::function<Result<void>(AppHandle&)>;

struct AppOptions {
  // Let WebKitWebDriver drive the window (test builds only; ignored otherwise).
  bool automation = false;
};

// The failure text of a command name nobody handles.
std::string unknown_command_error(std::string_view command);

// Creates the window, calls `setup` once before any event is processed, then
// runs the main loop until the window is closed. Returns the error of a
// failed start or set-up; returns normally when the window was closed.
Result<void> run_app(const AppContext& context, AssetTable assets, SetupHook setup, CommandRouter router,
                     const AppOptions& options);

}  // namespace vantrel::framework
