// How the page is painted. WebKit paints through OpenGL by default; on a
// desktop without graphics acceleration Mesa runs that OpenGL in software
// (llvmpipe), and every frame then costs several times what WebKit's own CPU
// painting costs: the board scrolled at about half the frame rate of a plain
// page and a click took 100-200 ms to show. There the window asks WebKit to
// paint on the CPU. A machine with a graphics driver keeps the default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::framework {

// WebKit's switch for CPU painting, read by its web processes at start.
inline constexpr const char* CPU_PAINTING_ENV = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The extensions of each device EGL can draw OpenGL on (Mesa lists its
// software rasteriser as a device of its own, marked
// "EGL_MESA_device_software"), or nothing when the EGL library cannot list
// its devices.
std::optional<std::vector<std::string>> gl_device_extensions();

// Whether OpenGL can only be drawn in software: every device listed is a
// software one. An unknown answer keeps WebKit's default.
bool gl_only_in_software(const std::optional<std::vector<std::string>>& devices);

// Asks for CPU painting when OpenGL would be drawn in software, unless the
// user has set the switch either way. Returns whether the switch is on for
// the web processes. Call it before any other thread starts: the
// environment is not thread-safe.
bool choose_web_painting();

}  // namespace vantrel::framework
