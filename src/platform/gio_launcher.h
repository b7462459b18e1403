// The desktop launcher built on GIO: the user's default handlers for links
// and folders, and the freedesktop file-manager interface for showing a file.
// It needs a session (D-Bus, a desktop's MIME handlers), not a display.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/launcher.h"

namespace vantrel::platform {

// The one desktop launcher of the process.
Launcher& desktop_launcher();

// The file:// URI of an absolute path (each byte escaped as GLib does).
Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace vantrel::platform
