// The start-up choice of how the page is painted where OpenGL is only drawn
// in software: which devices draw in software, that a switch the user has set
// is kept, and, on this machine, what the real EGL library answers.
#include "framework/web_painting.h"

#include <gtest/gtest.h>

#include <array>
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

// Puts every switch back as the test found them.
class WebPaintingSwitch : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : SOFTWARE_GL_SWITCHES) saved_.emplace_back(entry.name, read(entry.name));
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
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(WebPaintingSwitch, TheUsersOwnSettingsAreKept) {
  const bool software = gl_only_in_software(gl_device_extensions());
  constexpr std::size_t COUNT = std::size(SOFTWARE_GL_SWITCHES);
  using Values = std::array<std::optional<std::string>, COUNT>;
  struct Case {
    const char* name;
    Values user;  // as the user set them, in the order of SOFTWARE_GL_SWITCHES
    bool looked;  // whether the machine is looked at
  };
  Values all_set;
  all_set.fill("0");
  Values one_set;
  one_set[0] = "0";
  Values all_but_one = all_set;
  all_but_one[COUNT - 1] = std::nullopt;
  Values empty_values;
  empty_values.fill("");
  const Case cases[] = {
      {"every switch set: the machine is not looked at", all_set, false},
      {"set to empty counts as set", empty_values, false},
      {"one switch set: the others follow the machine", one_set, true},
      {"one switch unset: it follows the machine", all_but_one, true},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < COUNT; ++i) put(SOFTWARE_GL_SWITCHES[i].name, c.user[i]);
    EXPECT_EQ(choose_web_painting(), c.looked && software) << c.name;
    for (std::size_t i = 0; i < COUNT; ++i) {
      const auto& entry = SOFTWARE_GL_SWITCHES[i];
      const auto expected = c.user[i] ? c.user[i] : (software ? std::optional<std::string>(entry.value) : std::nullopt);
      EXPECT_EQ(read(entry.name), expected) << c.name << ": " << entry.name;
    }
  }
}

TEST_F(WebPaintingSwitch, FollowsTheDevicesEglLists) {
  for (const auto& entry : SOFTWARE_GL_SWITCHES) unsetenv(entry.name);
  const auto devices = gl_device_extensions();
  const bool on = choose_web_painting();
  EXPECT_EQ(on, gl_only_in_software(devices));
  for (const auto& entry : SOFTWARE_GL_SWITCHES) {
    EXPECT_EQ(read(entry.name), on ? std::optional<std::string>(entry.value) : std::nullopt) << entry.name;
  }
  // Without a graphics device Mesa can only draw in software.
  if (!std::filesystem::exists("/dev/dri")) {
    ASSERT_TRUE(devices.has_value()) << "EGL lists no devices";
    EXPECT_TRUE(on);
  }
}

}  // namespace
}  // namespace vantrel::framework
