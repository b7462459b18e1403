// AppError is the error value of every back-end function: a message and an
// optional chain of causes. Adding context makes a new outermost message and
// keeps the earlier error as its cause. Only the outermost message ever
// crosses to the front end; causes stay inside the process.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vantrel::base {

class AppError {
 public:
  AppError() = default;
  explicit AppError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const AppError* cause() const { return cause_.get(); }

  // A new error whose message is `message` and whose cause is this one.
  AppError context(std::string message) const {
    AppError outer(std::move(message));
    outer.cause_ = std::make_shared<const AppError>(*this);
    return outer;
  }

  // The whole chain, outermost first, joined by ": ". For tests and
  // diagnostics only; never sent to the page.
  std::string chain() const {
    std::string out = message_;
    for (const AppError* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const AppError> cause_;
};

template <class T>
using Result = std::expected<T, AppError>;

// `return fail("Missing key");`
inline std::unexpected<AppError> fail(std::string message) {
  return std::unexpected<AppError>(AppError(std::move(message)));
}
inline std::unexpected<AppError> fail(AppError error) {
  return std::unexpected<AppError>(std::move(error));
}

}  // namespace vantrel::base

namespace vantrel {
using base::AppError;
using base::fail;
using base::Result;
}  // namespace vantrel
