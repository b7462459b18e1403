// Signing lark-cli in to the user's Feishu account by the tool's device-code
// flow, and reading its login state.
//
// Start asks the tool for a verification link and a device code, opens the
// link in the default browser, and only then keeps the device code in memory;
// finish takes that code and waits (on its own thread, up to two minutes)
// while the tool polls Feishu until the user has confirmed. At most one start
// or finish runs at a time: a second one fails at once instead of waiting.
// Nothing here touches the database; the login itself lives in the tool's
// own store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "feishu/cli_probe.h"

namespace vantrel::feishu {

inline constexpr std::chrono::seconds AUTH_STATUS_TIMEOUT{10};
inline constexpr std::chrono::seconds LOGIN_START_TIMEOUT{15};
inline constexpr std::chrono::seconds DEVICE_LOGIN_TIMEOUT{120};
inline constexpr std::size_t DEVICE_CODE_MAX_BYTES = 512;
inline constexpr std::size_t USER_CODE_MAX_CHARS = 32;
inline constexpr std::size_t USER_NAME_MAX_CHARS = 64;
inline constexpr std::size_t BRAND_MAX_CHARS = 32;

inline constexpr const char* LOGIN_IN_PROGRESS = "飞书授权正在进行中，请勿重复操作";
inline constexpr const char* LOGIN_START_FAILED = "发起飞书授权失败，请检查网络或重新安装 lark-cli";
inline constexpr const char* LOGIN_NO_LINK = "飞书 CLI 未返回授权链接";
inline constexpr const char* LOGIN_NO_DEVICE_CODE = "飞书 CLI 未返回有效的设备授权码";
inline constexpr const char* LOGIN_NOT_STARTED = "请先点击「一键授权飞书」发起登录";
inline constexpr const char* LOGIN_NOT_COMPLETED = "飞书登录授权未完成或已取消，请重试";
inline constexpr const char* LOGIN_STATE_POISONED = "授权状态锁异常";
inline constexpr const char* LOGIN_THREAD_FAILED = "飞书授权等待线程异常退出";
inline constexpr const char* LOGIN_THREAD_NOT_STARTED = "无法启动飞书授权等待线程";
inline constexpr const char* AUTH_LINK_INVALID = "无效飞书授权链接";
inline constexpr const char* AUTH_LINK_UNAUTHORISED = "未授权的飞书登录域名";

// {botReady, brand, installed, userName, userReady}; without a tool nothing
// runs and `installed` is false. Fails only when the status run fails.
Result<nlohmann::json> feishu_cli_auth_status(const std::optional<std::filesystem::path>& tool);

// The bodies of feishuCliStatus, feishuCliLoginStart, feishuCliLoginFinish.
Result<nlohmann::json> feishu_cli_status();
Result<nlohmann::json> start_feishu_login();
Result<nlohmann::json> finish_feishu_login();

// The body of the waiting thread.
Result<CliRunResult> run_cli_device_login(std::filesystem::path tool, std::string device_code,
                                          std::chrono::milliseconds timeout);

// The link in the URL parser's serialisation when it is a plain HTTPS link
// (no port, no credentials) on an official Feishu or Lark domain; else
// `invalid_message`, `unauthorised_message` or the parser's own text.
Result<std::string> check_official_feishu_url(std::string_view link, const char* invalid_message,
                                              const char* unauthorised_message);

// The errors of a broken login-state lock and of a waiting thread that ended
// abnormally.
AppError login_state_poisoned_error();
AppError login_thread_join_error();

// Tests: breaks the login-state lock as a thread dying inside it would, or
// mends it; forgets any pending device code.
void poison_login_state_for_testing(bool poisoned);
void reset_login_state_for_testing();
// Tests: makes the next waiting thread end abnormally.
void fail_next_login_thread_for_testing();

}  // namespace vantrel::feishu
