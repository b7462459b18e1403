// Export of the bundled companion extension: the shipped folder "extension"
// is mirrored into "Chrome-Extension" in the application data folder, where
// the user loads it into the browser. A later export brings that folder up
// to date in place and rewrites only what changed.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "platform/app_host.h"

namespace vantrel::bridge {

// Mirrors <resource dir>/extension into <app data dir>/Chrome-Extension and
// returns the target folder. "Missing bundled manifest" (nothing written)
// when the shipped folder has no "manifest.json".
Result<std::filesystem::path> export_bundled_extension(platform::AppHost& host);

// Makes `target` hold the same folders and files (same names and bytes) as
// `source`, and nothing else. Symbolic links are refused on either side
// ("Invalid extension directory", "Invalid extension path", "Invalid
// extension file") and never followed into. An entry whose kind differs
// (file in one, folder in the other) is replaced. Unchanged files are not
// written; a changed one is written under a temporary name in its folder and
// renamed over the old one. The first failure ends the mirror.
Result<void> sync_extension_dir(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace vantrel::bridge
