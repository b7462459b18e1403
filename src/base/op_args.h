// Readers for the `args` member of an operation call.
//
// `args` is one JSON value sent by the page. Handlers read it member by
// member through these functions so that every operation applies the same
// rules: a required text that is absent or not a string fails with
// "Missing <key>"; a required boolean that is absent or not a boolean fails
// with the member's name alone; an optional text, flag or index that has the
// wrong type counts as absent. When `args` is not a JSON object every member
// counts as absent. None of these functions throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::base {

using OpArgs = nlohmann::json;

// The member `key` of `args`, or nullptr when `args` is not an object or
// has no such member.
const nlohmann::json* arg_member(const OpArgs& args, std::string_view key);

// Required text: absent or not a string fails with "Missing <key>". An empty
// string is accepted and the text is returned as sent (not trimmed). The view
// borrows from `args`.
Result<std::string_view> required_str_arg(const OpArgs& args, std::string_view key);

// Optional text: the member's text when it is a string, else nothing.
std::optional<std::string_view> optional_str_arg(const OpArgs& args, std::string_view key);

// Required boolean: absent or not a boolean fails with the member's name as
// the whole message (for example "enabled").
Result<bool> required_bool_arg(const OpArgs& args, std::string_view key);

// Optional flag: only JSON `true` sets it.
bool flag_arg(const OpArgs& args, std::string_view key);

// Optional index: a non-negative JSON integer, else nothing. Floating-point
// numbers (even 2.0) and negative integers count as absent.
std::optional<std::uint64_t> index_arg(const OpArgs& args, std::string_view key);

}  // namespace vantrel::base

namespace vantrel {
using base::OpArgs;
}  // namespace vantrel
