// What the window allows, decided without GTK or WebKit: which origins may
// call the command channel, where the page may navigate, which context-menu
// items stay, the page's content security policy in a development-server
// build, and whether a web process that ended is brought back. window_app.cpp
// connects WebKit's signals to these functions and applies their answers.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace vantrel::framework {

// The tag of a reply's JSON text: its length and a 64-bit hash of it. Equal
// texts have equal tags within one process; the page keeps the last tag of a
// reply only for as long as it runs.
std::string reply_tag(std::string_view text);

// A reply to invokeTagged: a successful JSON reply carries the tag of its
// text, and when that is `known` (the tag of the reply the page holds) the
// text is not sent again: the body is dropped and the status is 204. A tag
// the reply's maker set is kept (it names the text; the maker may also have
// answered 204 itself, for a text it no longer keeps). Errors and byte
// replies pass unchanged and untagged.
void tag_reply(Reply& reply, std::string_view known);

// The application origin, which serves the embedded front end.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// The origins whose pages may call the command channel and be navigated to:
// the application origin, and the development server's page (test builds
// only hand one in) given as its address ("http://127.0.0.1:5173/").
std::vector<std::string> page_origins(std::optional<std::string_view> dev_url);

// Whether a command-channel request whose Origin header is `origin` (null
// when there is none) may be handled: only an exact page origin.
bool command_origin_allowed(std::span<const std::string> origins, const char* origin);

// Whether the view may navigate to `uri`: a page origin itself or anything
// below it. Every other target (file:, data:, about:blank, other hosts and
// schemes) is refused; new windows are always refused.
bool navigation_allowed(std::span<const std::string> origins, std::string_view uri);

// The context-menu items the window distinguishes; everything else (copy,
// paste, spelling, ...) is Other.
enum class MenuItem {
  OpenLink,
  OpenLinkInNewWindow,
  DownloadLink,
  OpenImageInNewWindow,
  DownloadImage,
  OpenFrameInNewWindow,
  GoBack,
  GoForward,
  Stop,
  Reload,
  OpenVideoInNewWindow,
  OpenAudioInNewWindow,
  DownloadVideo,
  DownloadAudio,
  InspectElement,
  Other,
};

enum class BuildKind { Release, Test };

// Whether the context menu keeps `item`: a release build drops every item
// that navigates, opens a window, downloads or inspects; a test build keeps
// the whole menu (its developer tools included).
bool context_menu_keeps(MenuItem item, BuildKind build);

// The page's policy for the development server's page (test builds): its
// inline hot-reload preamble and its web socket (`ws://` on the server's
// host and port) are allowed; the embedded page never gets either.
// `dev_origin` is the server's origin without a trailing "/".
std::string dev_server_policy(std::string policy, std::string_view dev_origin);

// Why a web process ended, as WebKit reports it.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

// Whether the page is loaded again after its web process ended. A crash or
// the memory limit brings the page back (the back end's state is untouched);
// an end the program asked for does not. A page that keeps killing its web
// process is brought back at most RELOAD_LIMIT times in RELOAD_WINDOW, so a
// crash on load cannot spin for ever.
class WebProcessRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int RELOAD_LIMIT = 5;
  static constexpr std::chrono::seconds RELOAD_WINDOW{60};

  bool reload_after(WebProcessEnd reason, Clock::time_point now);

 private:
  std::deque<Clock::time_point> reloads_;
};

}  // namespace vantrel::framework
