// The start-up choice of CPU painting and classic scrollbars: which devices
// draw in software, that a user's own setting of either switch is kept, and,
// on this machine, what the real EGL library answers.
#include "framework/web_painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::framework {
namespace {

TEST(WebPainting, SoftwareOnlyDevices) {
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> devices;
    bool only_software;
  };
  const Case cases[] = {
      {"Mesa's rasteriser alone", std::vector{software}, true},
      {"a graphics card beside it", std::vector{gpu, software}, false},
      {"a graphics card alone", std::vector{gpu}, false},
      {"a device without extensions", std::vector<std::string>{""}, false},
      {"no device listed", std::vector<std::string>{}, false},
      {"devices cannot be listed", std::nullopt, false},
      {"a name that only starts the same", std::vector<std::string>{"EGL_MESA_device_software_x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gl_only_in_software(c.devices), c.only_software) << c.name;
}

// Puts both switches back as the test found them.
class WebPaintingSwitch : public testing::Test {
 protected:
  void SetUp() override {
    for (auto& [name, value] : saved_) {
      if (const char* set = std::getenv(name)) value = set;
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) put(name, value);
  }
  // Sets `name` to `value`, or unsets it for nothing.
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{CPU_PAINTING_ENV, {}}, {OVERLAY_SCROLLING_ENV, {}}};
};

TEST_F(WebPaintingSwitch, TheUsersOwnSettingsAreKept) {
  const bool software = gl_only_in_software(gl_device_extensions());
  struct Case {
    std::optional<std::string> cpu;
    std::optional<std::string> overlay;
    bool on;  // what choose_web_painting answers
  };
  const Case cases[] = {
      {"0", "1", false}, {"", "1", false}, {"1", "1", true},
      // One switch set: the other follows the machine.
      {"0", std::nullopt, false},
      {std::nullopt, "1", software},
  };
  for (const auto& c : cases) {
    put(CPU_PAINTING_ENV, c.cpu);
    put(OVERLAY_SCROLLING_ENV, c.overlay);
    EXPECT_EQ(choose_web_painting(), c.on) << c.cpu.value_or("(unset)") << " " << c.overlay.value_or("(unset)");
    EXPECT_EQ(read(CPU_PAINTING_ENV), c.cpu ? c.cpu : (software ? std::optional<std::string>("1") : std::nullopt));
    EXPECT_EQ(read(OVERLAY_SCROLLING_ENV), c.overlay ? c.overlay : (software ? std::optional<std::string>("0") : std::nullopt));
  }
}

TEST_F(WebPaintingSwitch, FollowsTheDevicesEglLists) {
  unsetenv(CPU_PAINTING_ENV);
  unsetenv(OVERLAY_SCROLLING_ENV);
  const auto devices = gl_device_extensions();
  const bool on = choose_web_painting();
  EXPECT_EQ(on, gl_only_in_software(devices));
  EXPECT_EQ(read(CPU_PAINTING_ENV), on ? std::optional<std::string>("1") : std::nullopt);
  EXPECT_EQ(read(OVERLAY_SCROLLING_ENV), on ? std::optional<std::string>("0") : std::nullopt);
  // Without a graphics device Mesa can only draw in software.
  if (!std::filesystem::exists("/dev/dri")) {
    ASSERT_TRUE(devices.has_value()) << "EGL lists no devices";
    EXPECT_TRUE(on);
  }
}

}  // namespace
}  // namespace vantrel::framework
