// How the page is painted. WebKit paints through OpenGL by default; on a
// desktop without graphics acceleration Mesa runs that OpenGL in software
// (llvmpipe), and every frame then costs several times what WebKit's own CPU
// painting costs: the board scrolled at about half the frame rate of a plain
// page and a click took 100-200 ms to show. Worse, the web process crashed
// now and then: llvmpipe, when one OpenGL context looks whether a texture is
// still in use, walks the draw lists of every other context of the process
// while their threads free them, so two threads drawing with OpenGL in one
// process (WebKit's painting workers, its compositor, the video sink) can
// crash it. There the window asks WebKit to paint on the CPU and to hand video
// frames over without OpenGL, which leaves the compositor the only thread
// that draws with OpenGL, and to draw classic scrollbars: an overlay
// scrollbar fades in and out whenever the pointer moves over the page, and
// every frame of that fade composites the whole window again in software
// (four to seven cores busy for seconds after each move, and clicks slowed
// while it runs). A machine with a graphics driver keeps the defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::framework {

// A switch in the environment of the web processes and the value it takes
// where OpenGL is only drawn in software.
struct SoftwareGlSwitch {
  const char* name;
  const char* value;
};

inline constexpr SoftwareGlSwitch SOFTWARE_GL_SWITCHES[] = {
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},  // paint on the CPU
    {"WEBKIT_GST_DISABLE_GL_SINK", "1"},        // video frames without OpenGL
    {"GTK_OVERLAY_SCROLLING", "0"},             // classic scrollbars
};

// The extensions of each device EGL can draw OpenGL on (Mesa lists its
// software rasteriser as a device of its own, marked
// "EGL_MESA_device_software"), or nothing when the EGL library cannot list
// its devices.
std::optional<std::vector<std::string>> gl_device_extensions();

// Whether OpenGL can only be drawn in software: every device listed is a
// software one. An unknown answer keeps WebKit's default.
bool gl_only_in_software(const std::optional<std::vector<std::string>>& devices);

// Sets every switch above to its value when OpenGL would be drawn in
// software; a switch the user has set is kept as it is, and a machine is only
// looked at when some switch is unset. Returns whether the machine was found
// to draw OpenGL in software. Call it before any other thread starts: the
// environment is not thread-safe.
bool choose_web_painting();

}  // namespace vantrel::framework
