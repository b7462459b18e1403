// The GTK/WebKitGTK side of the window layer (see app.h): the application
// origin, the command channel, navigation and window rules, dialogs on the
// main thread, and WebDriver automation in test builds. What is allowed is
// decided in window_policy.h; this file connects WebKit's signals to it.
//
// Everything here runs on the main thread except the command workers, which
// touch no GTK or WebKit object: they hand their reply back through the main
// loop (g_idle_add), where the request is finished.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "framework/app.h"
#include "framework/http_facility.h"
#include "framework/local_asset_server.h"
#include "framework/window_policy.h"
#include "platform/data_dirs.h"

namespace vantrel::framework {

namespace {

// Opens one GTK window with a WebKit view and serves that view from inside the process. run_app
// fills the shared Shell, registers the scheme handlers and signal callbacks that read it, loads
// the start page and runs the main loop until the window is destroyed. on_app_request answers
// front-end files at once; a command goes from the page's bridge through on_ipc_request to a
// thread of its own in route, and returns to the main loop in deliver_reply. File dialogs go the
// other way: run_dialog posts a request to the main loop and blocks for the answer.
constexpr const char* kAppScheme = "app";
constexpr const char* kIpcScheme = "ipc";
// bridge_script spells this prefix out again in its two fetch calls, so both places must change
// together; a request that does not start with it is answered with 405.
constexpr const char* kIpcPrefix = "ipc://localhost/";
// invokeTagged's header: the tag of the reply the page holds, and of the one
// it gets.
constexpr const char* kReplyTagHeader = "X-Reply-Tag";
// The page sends JSON payloads; uploads through the HTTP facility are the
// largest (Base64 of an audio file). Anything bigger is refused unread.
constexpr std::size_t kMaxPayloadBytes = 256u * 1024 * 1024;

// run_app fills this before the main loop starts. Command workers read context and router without
// a lock, so those two must not change afterwards; recovery and window do change, but only in
// callbacks on the main thread.
struct Shell {
  AppContext context;
  AssetTable assets;
  CommandRouter router;
  std::shared_ptr<LocalAssetServer> server;
  std::string csp;
  std::vector<std::string> page_origins;  // origins whose pages may call commands
  std::string start_uri;
  WebProcessRecovery recovery;
  // Null before the window is made and again once it is destroyed; on_end_signal relies on this to
  // avoid destroying it twice.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// The one shell of the process. It is never freed: the process ends with
// _exit while command workers may still hold it.
Shell* g_shell = nullptr;

// ---------------------------------------------------------------------------
// Responses

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes,
                  const std::vector<std::pair<std::string, std::string>>& headers);

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  // The text moves to the heap because WebKit reads the response after this function has returned.
  // GBytes points straight into the string without copying it, and the lambda deletes the string
  // when the last reference to the bytes goes.
  auto* owned = new std::string(std::move(body));
  finish_bytes(request, status, content_type,
               g_bytes_new_with_free_func(owned->data(), owned->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, owned),
               headers);
}

// The same for a text shared with its maker: the response holds a reference
// until WebKit has read it.
void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::shared_ptr<const std::string> body, const std::vector<std::pair<std::string, std::string>>& headers) {
  // What lives on the heap here is a shared_ptr, not the text: deleting it drops one reference, so
  // a maker that keeps the same text for later replies is not disturbed.
  auto* owned = new std::shared_ptr<const std::string>(std::move(body));
  finish_bytes(request, status, content_type,
               g_bytes_new_with_free_func((*owned)->data(), (*owned)->size(),
                                          [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); },
                                          owned),
               headers);
}

// Takes the reference to `bytes`.
void finish_bytes(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* bytes,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The length is given up front, taken from the same bytes the stream reads.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // WebKit's content type takes the bare MIME type: "text/plain; charset=utf-8" becomes
  // "text/plain". Without a semicolon find gives npos and the whole text is kept. The full form,
  // with its charset, goes into the Content-Type header below.
  const std::string type(content_type.substr(0, content_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup_headers, "Content-Type", std::string(content_type).c_str());
  soup_message_headers_append(soup_headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers here, which is why they are missing from the
  // releases at the end; freeing them as well would free them twice.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and response hold their own references by now, so dropping the local ones does not
  // cut the body short.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void refuse(WebKitURISchemeRequest* request, int status, std::string text) {
  finish(request, status, "text/plain; charset=utf-8", std::move(text), {});
}

// ---------------------------------------------------------------------------
// The application origin: the embedded front end

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  // The handler belongs to the whole web context, so it checks that the request comes from the
  // shell's own view before it looks at the address.
  if (webkit_uri_scheme_request_get_web_view(request) != g_shell->view) {
    refuse(request, 403, "Forbidden");
    return;
  }
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(std::string(APP_ORIGIN) + "/")) {
    refuse(request, 404, "Not found");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare origin stands for the start page: with content set to "index.html", both "/" and
  // "/index.html" look up "/index.html".
  if (path.empty() || path == "/") path = "/" + g_shell->context.window.content;
  auto asset = find_asset(g_shell->assets, path);
  if (!asset) {
    refuse(request, 404, "Not found");
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    refuse(request, 500, bytes.error().message());
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  // The policy header goes on HTML replies only, since it governs documents. The test is a prefix,
  // so "text/html; charset=utf-8" counts too.
  if (asset->mime.starts_with("text/html")) headers.emplace_back("Content-Security-Policy", g_shell->csp);
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  finish(request, 200, asset->mime, std::move(*bytes), headers);
}

// ---------------------------------------------------------------------------
// The command channel

Reply route(const Invocation& invocation) {
  // This runs on a detached worker, where an exception that escaped would end the whole process.
  // Both handlers turn it into a 500 reply, so the page's fetch is still answered.
  try {
    if (g_shell->router) {
      // The program's router is asked first and may answer any command, the built-in HTTP one
      // included; an empty result means it does not know the command and passes it on.
      if (auto reply = g_shell->router(invocation)) return std::move(*reply);
    }
    if (invocation.command == HTTP_FETCH_COMMAND) {
      auto reply = http_fetch(g_shell->context.capability, invocation.body);
      if (!reply) return Reply::error(reply.error().message());
      return Reply::json(std::move(*reply));
    }
    return Reply::error(unknown_command_error(invocation.command));
  } catch (const std::exception& e) {
    return Reply::error(e.what(), 500);
  } catch (...) {
    return Reply::error("command failed", 500);
  }
}

// Carries one command's answer from its worker to the main loop. on_ipc_request creates it, the
// worker fills in reply, and deliver_reply frees it; it has one owner at a time, so it needs no
// lock.
struct PendingReply {
  WebKitURISchemeRequest* request;
  std::string origin;
  Reply reply;
};

gboolean deliver_reply(gpointer data) {
  // Takes ownership back from the raw pointer that went through GLib, so the struct is freed on
  // return.
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", pending->origin}};
  if (!pending->reply.tag.empty()) {
    headers.emplace_back(kReplyTagHeader, pending->reply.tag);
    // The page and the ipc scheme are different origins, and a script can read a custom header
    // across origins only when it is exposed. Without this line invokeTagged would see an empty
    // tag each time.
    headers.emplace_back("Access-Control-Expose-Headers", kReplyTagHeader);
  }
  // A shared text is passed on by reference instead of being copied; other replies give up their
  // own string.
  if (pending->reply.shared_body) {
    finish(pending->request, pending->reply.status, pending->reply.content_type,
           std::move(pending->reply.shared_body), headers);
  } else {
    finish(pending->request, pending->reply.status, pending->reply.content_type, std::move(pending->reply.body),
           headers);
  }
  // Releases the reference on_ipc_request took for the worker. It must follow finish, which still
  // uses the request.
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body counts as an empty payload, not as an error.
  if (stream == nullptr) return std::string();
  std::string body;
  char buffer[65536];
  GError* error = nullptr;
  for (;;) {
    // This read blocks, and it runs on the main thread, before the worker is started. It returns a
    // negative number on failure and 0 at the end of the body.
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string message = error != nullptr ? error->message : "read failed";
      g_clear_error(&error);
      g_object_unref(stream);
      return fail(message);
    }
    if (n == 0) break;
    // Checked before the append, so body never grows past the limit, however long the stream turns
    // out to be.
    if (body.size() + static_cast<std::size_t>(n) > kMaxPayloadBytes) {
      g_object_unref(stream);
      return fail("Payload too large");
    }
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  return body;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // View and origin are checked before the method, so even a preflight from elsewhere gets 403.
  // Past this point origin is one of the page origins and can be echoed in the reply headers.
  if (webkit_uri_scheme_request_get_web_view(request) != g_shell->view ||
      !command_origin_allowed(g_shell->page_origins, origin)) {
    refuse(request, 403, "Forbidden");
    return;
  }
  const std::string method = webkit_uri_scheme_request_get_http_method(request);
  // The JSON content type and the tag header make WebKit send a preflight before the POST. The
  // reply must name both headers, or the command itself would never be sent.
  if (method == "OPTIONS") {
    finish(request, 204, "text/plain", "",
           {{"Access-Control-Allow-Origin", origin},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers", std::string("Content-Type, ") + kReplyTagHeader}});
    return;
  }
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  if (method != "POST" || !uri.starts_with(kIpcPrefix)) {
    refuse(request, 405, "Method not allowed");
    return;
  }
  auto command = percent_decode(std::string_view(uri).substr(std::string_view(kIpcPrefix).size()));
  auto body = read_body(request);
  if (!command || !body) {
    refuse(request, 400, !command ? command.error().message() : body.error().message());
    return;
  }
  // The origin is copied because the header text belongs to the request. The extra reference on
  // the next line keeps the request alive after this handler returns; deliver_reply gives it back.
  auto* pending = new PendingReply{request, origin, {}};
  g_object_ref(request);
  Invocation invocation{std::move(*command), std::move(*body), std::nullopt};
  // A missing header leaves known_tag empty and the reply untagged. The bridge's invokeTagged
  // sends the header on each call, with an empty value when the page holds no tag yet.
  if (const char* tag = headers != nullptr ? soup_message_headers_get_one(headers, kReplyTagHeader) : nullptr) {
    invocation.known_tag = tag;
  }
  try {
    // Each command gets a thread of its own, so a slow one does not hold up the window or other
    // commands, and replies may arrive in another order than the calls.
    std::thread([pending, invocation = std::move(invocation)]() mutable {
      pending->reply = route(invocation);
      if (invocation.known_tag) tag_reply(pending->reply, *invocation.known_tag);
      // From here pending belongs to the main loop, which may free it at once; the worker must not
      // touch it after this call.
      g_idle_add(deliver_reply, pending);
    }).detach();
  } catch (const std::exception& e) {
    // Reached when no thread could be started. No worker holds pending then and this is already
    // the main thread, so the error is delivered directly.
    pending->reply = Reply::error(e.what(), 500);
    deliver_reply(pending);
  }
}

// The page's bridge object, defined before any of the page's own script runs.
std::string bridge_script(const std::string& asset_base, const std::string& control_plane_base) {
  // The two addresses are inserted as JSON text, so quotes and backslashes in them cannot break
  // out of their literals. Both calls throw the reply's text on an error status and otherwise
  // return parsed JSON or an ArrayBuffer, by content type. invokeTagged reports "unchanged" only
  // for a 204 that carries the very tag it sent. The object is frozen and its property fixed, so
  // page script cannot replace the bridge.
  return R"JS((() => {
  const assetBase = )JS" + base::dump_json(asset_base).value_or("\"\"") + R"JS(;
  const controlPlaneBase = )JS" + base::dump_json(control_plane_base).value_or("\"\"") + R"JS(;
  async function invoke(command, payload) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(payload === undefined ? {} : payload),
    });
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    return type.startsWith("application/json") ? response.json() : response.arrayBuffer();
  }
  async function invokeTagged(command, payload, tag) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Reply-Tag": String(tag || "") },
      body: JSON.stringify(payload === undefined ? {} : payload),
    });
    if (!response.ok) throw await response.text();
    const replyTag = response.headers.get("X-Reply-Tag") || "";
    if (response.status === 204 && tag && replyTag === String(tag)) return { tag: replyTag, unchanged: true, value: undefined };
    const type = response.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await response.json() : await response.arrayBuffer();
    return { tag: replyTag, unchanged: false, value };
  }
  const assetUrl = (path) => assetBase + encodeURIComponent(String(path));
  Object.defineProperty(window, "__VANTREL_IPC__", {
    value: Object.freeze({ invoke, invokeTagged, assetUrl, controlPlaneBase }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";
}

// ---------------------------------------------------------------------------
// Navigation, new windows, context menu

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // An action without an address is ignored like one that is not allowed. TRUE then tells
      // WebKit that the decision has been made here.
      if (uri != nullptr && navigation_allowed(g_shell->page_origins, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decisions, such as those about a response, are left to WebKit's default handling.
      return FALSE;
  }
}

// Returning no view makes WebKit drop the request for a new window, so no second view comes into
// being by this route.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The program's icon for every window, in the sizes the build compiled in
// as resources (cmake/icons.cmake); without them the desktop's default stays.
void set_default_window_icons() {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    const std::string path = "/com/vantrel/desktop/icons/" + std::to_string(size) + ".png";
    // A size that is not among the resources gives null and is left out; the others are still
    // offered.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) icons = g_list_append(icons, icon);
  }
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and the references made here can go.
  g_list_free_full(icons, g_object_unref);
}

// Translates WebKit's actions into the terms context_menu_keeps decides on, which keeps that rule
// free of WebKit types. Actions not named here, custom entries among them, become Other.
MenuItem menu_item_of(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK: return MenuItem::OpenLink;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return MenuItem::OpenLinkInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return MenuItem::DownloadLink;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW: return MenuItem::OpenImageInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK: return MenuItem::DownloadImage;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW: return MenuItem::OpenFrameInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return MenuItem::GoBack;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return MenuItem::GoForward;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP: return MenuItem::Stop;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return MenuItem::Reload;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW: return MenuItem::OpenVideoInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: return MenuItem::OpenAudioInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK: return MenuItem::DownloadVideo;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return MenuItem::DownloadAudio;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return MenuItem::InspectElement;
    default: return MenuItem::Other;
  }
}

#ifdef VANTREL_TEST_BUILD
// Tells context_menu_keeps which kind of build it decides for.
constexpr BuildKind kBuild = BuildKind::Test;
#else
constexpr BuildKind kBuild = BuildKind::Release;
#endif

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Walks a copy, because removing an entry changes the menu's own list and would pull the current
  // link from under the loop. Only the links are copied; the entries still belong to the menu.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* item = items; item != nullptr; item = item->next) {
    auto* menu_item = static_cast<WebKitContextMenuItem*>(item->data);
    if (!context_menu_keeps(menu_item_of(webkit_context_menu_item_get_stock_action(menu_item)), kBuild)) {
      webkit_context_menu_remove(menu, menu_item);
    }
  }
  g_list_free(items);
  // FALSE lets WebKit show the menu with the entries that are left.
  return FALSE;
}

// A web process that crashed leaves the view blank: the page is loaded again
// (the back end keeps its state), unless the policy says otherwise.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // Crashed is the default, so a reason that is neither of the two below is handled as a crash.
  WebProcessEnd end = WebProcessEnd::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = WebProcessEnd::ExceededMemoryLimit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = WebProcessEnd::TerminatedByApi;
  if (!g_shell->recovery.reload_after(end, WebProcessRecovery::Clock::now())) return;
  std::fprintf(stderr, "The page's web process ended; loading the page again\n");
  const char* current = webkit_web_view_get_uri(view);
  // A page of the program's own is reloaded where it stood. Without an address, or with one that
  // is not allowed, the view goes back to the start page.
  if (current != nullptr && navigation_allowed(g_shell->page_origins, current)) {
    webkit_web_view_reload(view);
  } else {
    webkit_web_view_load_uri(view, g_shell->start_uri.c_str());
  }
}

// ---------------------------------------------------------------------------
// Start-up measurement (test builds): with VANTREL_TEST_LOAD_MARK set, a line
// "load-finished" goes to the standard error stream each time the page has
// loaded, so a benchmark can time start-up from outside (and a test can see
// the page loaded again).

#ifdef VANTREL_TEST_BUILD
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::fputs("load-finished\n", stderr);
    std::fflush(stderr);
  }
}
#endif

// ---------------------------------------------------------------------------
// WebDriver automation (test builds)

#ifdef VANTREL_TEST_BUILD
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer) { return g_shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_shell->context.package_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that are missing keep their zero: "1.2" gives 1, 2 and 0.
  std::sscanf(g_shell->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // When the driver asks for a view it gets the shell's existing one, so tests drive the real
  // window and not a fresh view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), nullptr);
}
#endif

// ---------------------------------------------------------------------------
// Dialogs

enum class DialogKind { kFile, kFolder, kSave };

// One dialog on its way from a worker to the main loop. It lives on the stack of run_dialog, and
// the main thread may use it only until it has set answer.
struct DialogRequest {
  DialogKind kind;
  std::vector<platform::FileFilter> filters;
  std::string proposed_name;
  std::promise<std::optional<std::filesystem::path>> answer;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  std::optional<std::filesystem::path> chosen;
  // Any other response, such as cancelling or closing the dialog, leaves chosen empty, as does a
  // choice that has no local file name.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // This wakes the worker, whose stack holds the request, so request may be gone right after. The
  // dialog is a separate object and can still be released.
  request->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

gboolean show_dialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request->kind == DialogKind::kFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (request->kind == DialogKind::kSave) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& filter : request->filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // Each extension adds two patterns: "Mp3" gives "*.mp3" and "*.MP3", and a file ending in
    // ".Mp3" matches neither.
    for (const std::string& extension : filter.extensions) {
      // Patterns are case-sensitive; offer both common spellings.
      std::string lower = extension, upper = extension;
      for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(gtk_filter, ("*." + lower).c_str());
      gtk_file_filter_add_pattern(gtk_filter, ("*." + upper).c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  if (request->kind == DialogKind::kSave) {
    // GTK asks before an existing file is chosen, so the caller gets the path after the user has
    // agreed. A proposed name is valid only in save mode.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request->proposed_name.c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
  // Showing does not wait: the main loop runs on, and the answer comes through the response
  // signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

#ifdef VANTREL_TEST_BUILD
// Scripted answers: the file named by VANTREL_TEST_DIALOGS holds one answer a
// line, taken in order: a JSON string is the chosen path, null a cancel.
std::optional<std::optional<std::filesystem::path>> scripted_answer() {
  const char* script = std::getenv("VANTREL_TEST_DIALOGS");
  // The outer optional says whether a script is in use, the inner one what it answers. Nothing in
  // the outer one therefore means "show a real dialog", not "cancelled".
  if (script == nullptr || script[0] == '\0') return std::nullopt;
  static std::mutex mutex;
  static std::size_t next_line = 0;
  // Workers may ask at the same time; the lock gives each its own line.
  std::lock_guard lock(mutex);
  std::ifstream in(script);
  std::string line;
  // The file is read from the top on each call: with next_line at 2 the loop reads three lines and
  // keeps the third. Past the end the line is empty, which counts as a cancel below.
  for (std::size_t i = 0; i <= next_line; ++i) {
    if (!std::getline(in, line)) {
      line.clear();
      break;
    }
  }
  ++next_line;
  auto value = base::parse_json(line);
  if (value && value->is_string()) return std::optional<std::filesystem::path>(value->get<std::string>());
  return std::optional<std::filesystem::path>();
}
#endif

std::optional<std::filesystem::path> run_dialog(DialogKind kind, std::vector<platform::FileFilter> filters,
                                                std::string proposed_name) {
#ifdef VANTREL_TEST_BUILD
  // Comes before the thread check, so a scripted answer is also given on the main thread.
  if (auto scripted = scripted_answer()) return *scripted;
#endif
  // Dialogs belong to the main thread; a worker asks and waits. Asked from the
  // main thread itself it would wait forever, so that counts as a cancel.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  // The request can stay on this stack because get() below does not return before
  // on_dialog_response has set the answer, the last use the main thread makes of it.
  DialogRequest request{kind, std::move(filters), std::move(proposed_name), {}};
  auto answer = request.answer.get_future();
  g_idle_add(show_dialog, &request);
  return answer.get();
}

// ---------------------------------------------------------------------------
// The end of the program

// Closing the window ends the main loop; run_app's caller then shuts down.
void on_window_destroyed(GtkWidget*, gpointer) {
  // Cleared first, so a signal that comes later finds no window and does not touch the destroyed
  // one.
  g_shell->window = nullptr;
  gtk_main_quit();
}

// SIGTERM (the desktop session ending, a service manager stopping us), SIGHUP
// (the terminal gone) and SIGINT (Ctrl-C) close the window, so the program
// ends the one way it always does. The handlers stay installed until the
// process is gone: a second signal during the shutdown changes nothing.
gboolean on_end_signal(gpointer) {
  // GLib calls this from the main loop and not inside the signal itself, so GTK calls are allowed
  // here. Destroying the window runs on_window_destroyed, which ends the loop.
  if (g_shell->window != nullptr) {
    gtk_widget_destroy(g_shell->window);
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------
// AppHost and AppHandle

class GtkAppHost final : public platform::AppHost, public AppHandle {
 public:
  std::optional<std::filesystem::path> pick_file(const std::vector<platform::FileFilter>& filters) override {
    // The three dialog methods block until the user has answered and so are meant for command
    // workers. An empty result means that no path was chosen.
    return run_dialog(DialogKind::kFile, filters, "");
  }
  std::optional<std::filesystem::path> pick_folder() override { return run_dialog(DialogKind::kFolder, {}, ""); }
  std::optional<std::filesystem::path> save_file(const std::string& proposed_name) override {
    return run_dialog(DialogKind::kSave, {}, proposed_name);
  }
  void admit_local_file(const std::filesystem::path& canonical_path) override {
    g_shell->server->admit(canonical_path);
  }
  Result<std::filesystem::path> resource_dir() const override {
    // Resources are expected next to the executable: for "/opt/x/bin/app" this gives "/opt/x/bin".
    auto exe = platform::executable_path();
    if (!exe) return fail(exe.error());
    return exe->parent_path();
  }
  Result<std::filesystem::path> app_data_dir() const override {
    return platform::app_data_dir(g_shell->context.identifier);
  }

  const AppContext& context() const override { return g_shell->context; }
  // One object plays both parts: setup receives it as the AppHandle and reaches the platform side
  // through here.
  platform::AppHost& host() override { return *this; }
};

}  // namespace

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

Result<void> run_app(const AppContext& context, AssetTable assets, SetupHook setup, CommandRouter router,
                     const AppOptions& options) {
  // The identifier names the program to the desktop (the window's class and
  // application id), which matches it with its desktop entry and icon.
  g_set_prgname(context.identifier.c_str());
  // Unlike gtk_init, this returns on a missing display instead of ending the process, so the
  // caller can report the error.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
  gdk_set_program_class(context.identifier.c_str());
  set_default_window_icons();

  // Started before the rest because its origin goes into the content policy and its base address
  // into the bridge script. A failure returns before a shell or window exists.
  auto server = LocalAssetServer::start();
  if (!server) return fail(server.error());

  // Must be in place before any handler is connected, as they use g_shell without testing it for
  // null.
  g_shell = new Shell{};
  g_shell->context = context;
  g_shell->assets = assets;
  g_shell->router = std::move(router);
  g_shell->server = *server;
  g_shell->csp = content_security_policy(g_shell->server->origin());
  std::optional<std::string_view> dev_url;
  g_shell->start_uri = std::string(APP_ORIGIN) + "/" + context.window.content;
#ifdef VANTREL_TEST_BUILD
  // The development server's page, for working on the front end with hot
  // reload; only a test build will load it.
  if (const char* dev = std::getenv("VANTREL_TEST_DEV_SERVER"); dev != nullptr && dev[0] == '1') {
    dev_url = context.dev_url;
    g_shell->start_uri = context.dev_url;
  }
#endif
  g_shell->page_origins = page_origins(dev_url);
  g_shell->server->allow_page_origins(g_shell->page_origins);
  // The last origin in the list is passed on as the development server's, so the order
  // page_origins returns matters here.
  if (dev_url) g_shell->csp = dev_server_policy(std::move(g_shell->csp), g_shell->page_origins.back());
#ifdef VANTREL_TEST_BUILD
  const bool automation = options.automation;
#else
  // Outside test builds the option is not read, so no caller can turn automation on.
  const bool automation = false;
#endif

  // An ephemeral context keeps cookies, caches and storage in memory only; nothing the page stores
  // that way outlasts the process.
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  // The page's requests never go through the desktop's proxy (the program's
  // own requests have proxies off as well).
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web_context),
                                                         WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Secure keeps the ipc calls from being blocked as mixed content. CORS-enabled lets the page
  // fetch across from one scheme to the other, with the origin checks that on_ipc_request answers.
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(web_context, kIpcScheme, on_ipc_request, nullptr, nullptr);
#ifdef VANTREL_TEST_BUILD
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script_source = bridge_script(g_shell->server->base_url(), g_shell->context.control_plane_base);
  WebKitUserScript* script =
      webkit_user_script_new(script_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // These properties can be given only while the view is being constructed, hence g_object_new and
  // not a setter afterwards. The policy given here also covers documents that bring no policy
  // header of their own.
  g_shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                               "user-content-manager", content, "default-content-security-policy",
                                               g_shell->csp.c_str(), "is-controlled-by-automation",
                                               automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(g_shell->view);
  // Script cannot open a window unprompted; a request that follows a click still ends in
  // on_decide_policy or on_create.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef VANTREL_TEST_BUILD
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Connected before the first load, so the start page's own navigation passes through
  // on_decide_policy as well.
  g_signal_connect(g_shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_shell->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(g_shell->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(g_shell->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
#ifdef VANTREL_TEST_BUILD
  if (std::getenv("VANTREL_TEST_LOAD_MARK") != nullptr) {
    g_signal_connect(g_shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
#endif

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
  GdkGeometry geometry{};
  geometry.min_width = context.window.min_width;
  geometry.min_height = context.window.min_height;
  // Only the minimum is flagged, so GTK ignores the other fields of geometry and the window may
  // grow freely.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The window takes over the view's floating reference, so destroying the window takes the view
  // out with it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
  // Caught from here on; one that comes before the main loop runs waits for it.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, on_end_signal, nullptr);
  webkit_web_view_load_uri(g_shell->view, g_shell->start_uri.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  // Static, because setup and the workers may keep a reference to it after run_app has returned.
  static GtkAppHost host;
  if (setup) {
    // The page is already loading, but its requests are handled by the main loop, which starts
    // below. Unless setup runs the loop itself, it is therefore finished before the first command
    // arrives.
    auto ready = setup(host);
    if (!ready) return fail(ready.error());
  }
  // Blocks until on_window_destroyed or on_end_signal quits the loop.
  gtk_main();
  return {};
}

}  // namespace vantrel::framework
