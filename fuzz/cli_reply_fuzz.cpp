// lark-cli output: the reply chooser and the finders never crash or throw,
// a reply is always an object, and whatever the finders return has the form
// the settings accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feishu/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::feishu;
  std::string_view output(reinterpret_cast<const char*>(data), size);
  auto reply = parse_cli_json(output);
  if (!reply) return 0;
  if (!reply->is_object()) std::abort();
  if (auto token = find_base_token_in_output(*reply); token && !is_base_token_form(*token)) std::abort();
  if (auto id = find_table_id_in_output(*reply); id && !is_table_id_form(*id)) std::abort();
  std::string hint = reply_keys_hint(*reply);
  if (!hint.empty() && !hint.starts_with("（返回键：")) std::abort();
  return 0;
}
