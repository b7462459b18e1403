// What operations need of the window side of the program: native dialogs, the
// local-asset scope of the page, and the program's folders. The window layer
// implements it; tests use a scripted stand-in. Nothing here may be called
// while the database lock is held (dialogs block until the user answers).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::platform {

struct FileFilter {
  std::string name;                     // e.g. "媒体"
  std::vector<std::string> extensions;  // without dots, e.g. {"mp4", "mov"}
};

class AppHost {
 public:
  virtual ~AppHost() = default;

  // Native dialogs, without parent, title or starting folder. An empty
  // optional means the user cancelled.
  virtual std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& proposed_name) = 0;

  // Lets the page load this file through a local-asset URL. The path is the
  // canonical path of a managed file; the server checks it again on serving.
  virtual void admit_local_file(const std::filesystem::path& canonical_path) = 0;

  // The folder that holds the program's shipped resources (the companion
  // extension's folder "extension" lies in it).
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  // The per-application data folder ($XDG_DATA_HOME/<identifier>).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
};

}  // namespace vantrel::platform
