/*
 * Checks that context() wraps an AppError so that message() gives the newest text, cause() the
 * next one inwards and chain() all of them, and that fail() turns plain text into a failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(AppError, OnlyOutermostMessageIsTheMessage) {
  AppError inner("disk I/O error");
  AppError outer = inner.context("保存失败").context("Save export");
  EXPECT_EQ(outer.message(), "Save export");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "保存失败");
  EXPECT_EQ(outer.chain(), "Save export: 保存失败: disk I/O error");
}

TEST(AppError, FailMakesAnUnexpectedResult) {
  auto f = []() -> Result<int> { return fail("Missing op"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Missing op");
}

}  // namespace
}  // namespace vantrel
