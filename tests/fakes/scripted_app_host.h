// A stand-in for the window side of the program: dialogs answer from a
// script instead of a person, admitted local files are recorded, and the
// program's folders point where the test says. Dialogs without a scripted
// answer count as cancelled. Header-only.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_host.h"

namespace vantrel::testing {

class ScriptedAppHost : public platform::AppHost {
 public:
  using Answer = std::optional<std::filesystem::path>;

  // Queue the next answers; an empty optional is a cancel.
  void answer_pick_file(Answer a) { push(pick_file_answers_, std::move(a)); }
  void answer_pick_folder(Answer a) { push(pick_folder_answers_, std::move(a)); }
  void answer_save_file(Answer a) { push(save_file_answers_, std::move(a)); }

  std::optional<std::filesystem::path> pick_file(const std::vector<platform::FileFilter>&) override {
    std::lock_guard lock(mutex_);
    ++dialogs_shown_;
    return pop(pick_file_answers_);
  }
  std::optional<std::filesystem::path> pick_folder() override {
    std::lock_guard lock(mutex_);
    ++dialogs_shown_;
    return pop(pick_folder_answers_);
  }
  std::optional<std::filesystem::path> save_file(const std::string& proposed_name) override {
    std::lock_guard lock(mutex_);
    ++dialogs_shown_;
    proposed_names_.push_back(proposed_name);
    return pop(save_file_answers_);
  }

  void admit_local_file(const std::filesystem::path& canonical_path) override {
    std::lock_guard lock(mutex_);
    admitted_.push_back(canonical_path);
  }

  Result<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  Result<std::filesystem::path> app_data_dir() const override { return app_data_dir_; }
  void set_resource_dir(std::filesystem::path p) { resource_dir_ = std::move(p); }
  void set_app_data_dir(std::filesystem::path p) { app_data_dir_ = std::move(p); }

  int dialogs_shown() const {
    std::lock_guard lock(mutex_);
    return dialogs_shown_;
  }
  std::vector<std::string> proposed_names() const {
    std::lock_guard lock(mutex_);
    return proposed_names_;
  }
  std::vector<std::filesystem::path> admitted() const {
    std::lock_guard lock(mutex_);
    return admitted_;
  }

 private:
  void push(std::deque<Answer>& q, Answer a) {
    std::lock_guard lock(mutex_);
    q.push_back(std::move(a));
  }
  static Answer pop(std::deque<Answer>& q) {
    if (q.empty()) return std::nullopt;
    Answer a = std::move(q.front());
    q.pop_front();
    return a;
  }

  mutable std::mutex mutex_;
  std::deque<Answer> pick_file_answers_;
  std::deque<Answer> pick_folder_answers_;
  std::deque<Answer> save_file_answers_;
  std::vector<std::string> proposed_names_;
  std::vector<std::filesystem::path> admitted_;
  int dialogs_shown_ = 0;
  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
};

}  // namespace vantrel::testing
