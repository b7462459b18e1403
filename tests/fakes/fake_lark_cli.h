// Installs the fake `lark-cli` (fake_lark_cli.cpp) into a temporary `bin`
// folder and points the program's tool search at it for the life of the
// object: $PATH is that folder alone and $HOME an empty folder, read through
// the locator's environment seam (the process environment is not touched).
// Header-only; the test target gets FAKE_LARK_CLI_PATH from CMake.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feishu/locator.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class FakeLarkCli {
 public:
  FakeLarkCli() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(home());
    env_ = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return path_list_;
      if (name == "HOME") return home().string();
      return std::nullopt;
    };
    path_list_ = bin().string();
    feishu::set_lark_cli_env_for_testing(&env_);
  }
  ~FakeLarkCli() { feishu::set_lark_cli_env_for_testing(nullptr); }
  FakeLarkCli(const FakeLarkCli&) = delete;
  FakeLarkCli& operator=(const FakeLarkCli&) = delete;

  // Copies the fake to `folder/name` (default: bin/lark-cli).
  std::filesystem::path install(std::optional<std::filesystem::path> at = std::nullopt) {
    std::filesystem::path target = at ? *at : bin() / "lark-cli";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(FAKE_LARK_CLI_PATH, target, std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
  }

  // Writes the scenario beside the installed tool (or into `folder`).
  void scenario(const nlohmann::json& rules, std::optional<std::filesystem::path> folder = std::nullopt) {
    std::ofstream out((folder ? *folder : bin()) / "lark-cli.scenario.json", std::ios::trunc);
    out << nlohmann::json{{"rules", rules}}.dump();
  }

  // Every logged run, oldest first.
  std::vector<nlohmann::json> log(std::optional<std::filesystem::path> folder = std::nullopt) const {
    std::vector<nlohmann::json> lines;
    std::ifstream in((folder ? *folder : bin()) / "lark-cli.log.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // The argument lists of every run.
  std::vector<std::vector<std::string>> argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : log()) out.push_back(line["argv"].get<std::vector<std::string>>());
    return out;
  }

  void set_path_list(std::string list) { path_list_ = std::move(list); }
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  const feishu::EnvLookup& env() const { return env_; }

 private:
  TempDir dir_;
  std::string path_list_;
  feishu::EnvLookup env_;
};

}  // namespace vantrel::testing
