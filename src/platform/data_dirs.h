// Where the program keeps its data on this desktop, after the XDG base
// directory rules, and where its own executable lies.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vantrel::platform {

// The identifier whose data root is the product's own folder name.
inline constexpr std::string_view PRODUCT_IDENTIFIER = "com.vantrel.desktop";
inline constexpr std::string_view PRODUCT_DATA_FOLDER = "Vantrel";

// $XDG_DATA_HOME when it is set to an absolute path, else ~/.local/share
// (a relative value is ignored, as the XDG rules require).
Result<std::filesystem::path> data_home();

// The per-application data folder: <data home>/<identifier>.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The library's data root: <data home>/Vantrel for the product identifier,
// the per-application folder for any other identifier.
Result<std::filesystem::path> data_root(std::string_view identifier);

// The running executable (resolved through /proc/self/exe).
Result<std::filesystem::path> executable_path();

}  // namespace vantrel::platform
