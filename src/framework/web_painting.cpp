// The start-up choice between WebKit's OpenGL and CPU painting.
#include "framework/web_painting.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <cstdlib>

namespace vantrel::framework {

namespace {

// Asks EGL which devices it has and, when each is a software rasteriser, sets the switches that
// take WebKit's painting off OpenGL. choose_web_painting drives it: gl_device_extensions collects
// one extension list per device, gl_only_in_software judges them, and both search the
// space-separated lists through has_extension. A query that fails ends in false, so the defaults
// stay.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    // Whole names are compared: "EGL_EXT_device" does not match "EGL_EXT_device_enumeration". For
    // the last name end is npos, and substr then takes all that is left.
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> gl_device_extensions() {
  // Listing the devices loads no driver (initialising a display would load
  // Mesa's whole rasteriser: some 200 ms at every start).
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) {
    return std::nullopt;
  }
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (query_devices == nullptr || query_string == nullptr) return std::nullopt;
  std::array<EGLDeviceEXT, 32> devices{};
  EGLint count = 0;
  // At most 32 handles are written, and count becomes the number written, so the loop stays inside
  // the array.
  if (query_devices(static_cast<EGLint>(devices.size()), devices.data(), &count) != EGL_TRUE) return std::nullopt;
  std::vector<std::string> extensions;
  for (EGLint i = 0; i < count; ++i) {
    const char* list = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    // A device without a list still gets an entry; the empty text lacks the software mark, so
    // gl_only_in_software then answers false.
    extensions.emplace_back(list != nullptr ? list : "");
  }
  return extensions;
}

bool gl_only_in_software(const std::optional<std::vector<std::string>>& devices) {
  if (!devices || devices->empty()) return false;
  for (const std::string& extensions : *devices) {
    if (!has_extension(extensions.c_str(), "EGL_MESA_device_software")) return false;
  }
  return true;
}

bool choose_web_painting() {
  bool all_set = true;
  for (const auto& entry : SOFTWARE_GL_SWITCHES) all_set = all_set && std::getenv(entry.name) != nullptr;
  if (all_set || !gl_only_in_software(gl_device_extensions())) return false;
  // setenv never replaces a value that is there (the last argument).
  for (const auto& entry : SOFTWARE_GL_SWITCHES) setenv(entry.name, entry.value, 0);
  return true;
}

}  // namespace vantrel::framework
