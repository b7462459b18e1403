// How the page is painted. WebKit paints through OpenGL by default; on a
// desktop without graphics acceleration Mesa runs that OpenGL in software
// (llvmpipe), and every frame then costs several times what WebKit's own CPU
// painting costs: the board scrolled at about half the frame rate of a plain
// page and a click took 100-200 ms to show. There the window asks WebKit to
// paint on the CPU, and to draw classic scrollbars: an overlay scrollbar
// fades in and out whenever the pointer moves over the page, and every frame
// of that fade composites the whole window again in software (four to seven
// cores busy for seconds after each move, and clicks slowed while it runs).
// A machine with a graphics driver keeps the defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::framework {

// WebKit's switch for CPU painting, read by its web processes at start.
inline constexpr const char* CPU_PAINTING_ENV = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// GTK's switch for overlay scrollbars, which WebKit's scrollbars follow.
inline constexpr const char* OVERLAY_SCROLLING_ENV = "GTK_OVERLAY_SCROLLING";

// The extensions of each device EGL can draw OpenGL on (Mesa lists its
// software rasteriser as a device of its own, marked
// "EGL_MESA_device_software"), or nothing when the EGL library cannot list
// its devices.
std::optional<std::vector<std::string>> gl_device_extensions();

// Whether OpenGL can only be drawn in software: every device listed is a
// software one. An unknown answer keeps WebKit's default.
bool gl_only_in_software(const std::optional<std::vector<std::string>>& devices);

// Asks for CPU painting and classic scrollbars when OpenGL would be drawn in
// software; either switch the user has set is kept as it is. Returns whether
// CPU painting is on for the web processes. Call it before any other thread
// starts: the environment is not thread-safe.
bool choose_web_painting();

}  // namespace vantrel::framework
