// The start-up choice of CPU painting: which devices draw in software, that a
// user's own setting of WebKit's switch is kept, and, on this machine, what
// the real EGL library answers.
#include "framework/web_painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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

// Puts the switch back as the test found it.
class WebPaintingSwitch : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* set = std::getenv(CPU_PAINTING_ENV)) before_ = set;
  }
  void TearDown() override {
    if (before_) {
      setenv(CPU_PAINTING_ENV, before_->c_str(), 1);
    } else {
      unsetenv(CPU_PAINTING_ENV);
    }
  }
  std::optional<std::string> before_;
};

TEST_F(WebPaintingSwitch, TheUsersOwnSettingIsKept) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const auto& c : {Case{"0", false}, Case{"", false}, Case{"1", true}}) {
    setenv(CPU_PAINTING_ENV, c.value, 1);
    EXPECT_EQ(choose_web_painting(), c.on) << "'" << c.value << "'";
    EXPECT_STREQ(std::getenv(CPU_PAINTING_ENV), c.value);
  }
}

TEST_F(WebPaintingSwitch, FollowsTheDevicesEglLists) {
  unsetenv(CPU_PAINTING_ENV);
  const auto devices = gl_device_extensions();
  const bool on = choose_web_painting();
  EXPECT_EQ(on, gl_only_in_software(devices));
  if (on) {
    EXPECT_STREQ(std::getenv(CPU_PAINTING_ENV), "1");
  } else {
    EXPECT_EQ(std::getenv(CPU_PAINTING_ENV), nullptr);
  }
  // Without a graphics device Mesa can only draw in software.
  if (!std::filesystem::exists("/dev/dri")) {
    ASSERT_TRUE(devices.has_value()) << "EGL lists no devices";
    EXPECT_TRUE(on);
  }
}

}  // namespace
}  // namespace vantrel::framework
