// The OpArgs readers; see op_args.h for the rules they keep.
#include "base/op_args.h"

#include <string>

namespace vantrel::base {

const nlohmann::json* arg_member(const OpArgs& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  // find() with a string_view key avoids building a std::string per lookup on
  // newer nlohmann versions; a std::string keeps older ones happy too.
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

Result<std::string_view> required_str_arg(const OpArgs& args, std::string_view key) {
  const nlohmann::json* v = arg_member(args, key);
  if (v == nullptr || !v->is_string()) {
    return fail("Missing " + std::string(key));
  }
  return std::string_view(v->get_ref<const std::string&>());
}

std::optional<std::string_view> optional_str_arg(const OpArgs& args, std::string_view key) {
  const nlohmann::json* v = arg_member(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

Result<bool> required_bool_arg(const OpArgs& args, std::string_view key) {
  const nlohmann::json* v = arg_member(args, key);
  if (v == nullptr || !v->is_boolean()) return fail(std::string(key));
  return v->get<bool>();
}

bool flag_arg(const OpArgs& args, std::string_view key) {
  const nlohmann::json* v = arg_member(args, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> index_arg(const OpArgs& args, std::string_view key) {
  const nlohmann::json* v = arg_member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace vantrel::base
