// A desktop launcher that only records what it was asked to open, installed
// process-wide for the life of the object (set_launcher_for_testing), and
// that can be told to fail. Header-only.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher.h"

namespace vantrel::testing {

class RecordingLauncher : public platform::Launcher {
 public:
  RecordingLauncher() { platform::set_launcher_for_testing(this); }
  ~RecordingLauncher() override { platform::set_launcher_for_testing(nullptr); }
  RecordingLauncher(const RecordingLauncher&) = delete;
  RecordingLauncher& operator=(const RecordingLauncher&) = delete;

  // Every later launch fails with this message (nothing: launches succeed).
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

  Result<void> open_uri(const std::string& uri) override { return record(uris_, uri); }
  Result<void> open_folder(const std::filesystem::path& folder) override { return record(folders_, folder); }
  Result<void> reveal_file(const std::filesystem::path& file) override { return record(revealed_, file); }

  std::vector<std::string> uris() const {
    std::lock_guard lock(mutex_);
    return uris_;
  }
  std::vector<std::filesystem::path> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }
  std::size_t launches() const {
    std::lock_guard lock(mutex_);
    return uris_.size() + folders_.size() + revealed_.size();
  }

 private:
  template <class T>
  Result<void> record(std::vector<T>& into, const T& what) {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    into.push_back(what);
    return {};
  }

  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> uris_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::filesystem::path> revealed_;
};

}  // namespace vantrel::testing
