// Launching through GIO. Links and folders go to the default handler of their
// type (g_app_info_launch_default_for_uri; a folder's type is the file
// manager). A file is shown selected through the file manager's
// org.freedesktop.FileManager1.ShowItems; when no file manager answers on the
// session bus, its folder is opened instead.
#include "platform/gio_launcher.h"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

namespace vantrel::platform {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

std::string message_of(GError* error) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string("unknown error");
}

// Hands `uri` to its default handler; on failure returns the desktop's error
// (its message, and its code as a number).
std::optional<std::pair<int, std::string>> launch_uri(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    ErrorPtr error(raw);
    return std::pair{error ? error->code : 0, message_of(error.get())};
  }
  return std::nullopt;
}

Result<void> open_with_browser(const std::string& uri) {
  if (auto failed = launch_uri(uri)) return fail(AppError(failed->second).context(shell_open_error(failed->first)));
  return {};
}

// A folder or a file. GIO's own message ("No application is registered as
// handling this file", in English) stays behind as the cause; the user reads
// what went wrong in the program's words.
Result<void> open_with_file_manager(const std::string& uri) {
  if (auto failed = launch_uri(uri)) return fail(AppError(failed->second).context(folder_open_error(failed->first)));
  return {};
}

// Waiting for the file manager to come up is bounded: it only has to accept
// the request, not finish showing the window.
constexpr int kShowItemsTimeoutMs = 5000;

Result<void> show_items(const std::string& uri) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (bus == nullptr) {
    ErrorPtr error(raw);
    return fail(AppError(message_of(error.get())).context("No session bus"));
  }
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &raw);
  g_object_unref(bus);
  if (reply == nullptr) {
    ErrorPtr error(raw);
    return fail(AppError(message_of(error.get())).context("The file manager did not answer"));
  }
  g_variant_unref(reply);
  return {};
}

class GioLauncher final : public Launcher {
 public:
  Result<void> open_uri(const std::string& uri) override { return open_with_browser(uri); }

  Result<void> open_folder(const std::filesystem::path& folder) override {
    auto uri = file_uri(folder);
    if (!uri) return fail(uri.error());
    return open_with_file_manager(*uri);
  }

  Result<void> reveal_file(const std::filesystem::path& file) override {
    auto uri = file_uri(file);
    if (!uri) return fail(uri.error());
    if (show_items(*uri)) return {};
    return open_folder(file.parent_path());
  }
};

}  // namespace

Result<std::string> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("Not an absolute path: " + path.string());
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  if (!uri) {
    ErrorPtr error(raw);
    return fail(AppError(message_of(error.get())).context("Not a usable path: " + path.string()));
  }
  return std::string(uri.get());
}

Launcher& desktop_launcher() {
  static GioLauncher instance;
  return instance;
}

}  // namespace vantrel::platform
