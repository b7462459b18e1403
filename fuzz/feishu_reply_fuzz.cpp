// Open-platform replies: the first byte picks PUT or POST, the next two the
// status; the rest is the body. Judging never crashes or throws, and a reply
// document is only ever handed back for a 2xx status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feishu/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool put = (data[0] & 1) != 0;
  const long status = 100 + (static_cast<long>(data[1]) << 8 | data[2]) % 500;
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  auto outcome = vantrel::feishu::judge_feishu_reply(put, status, body);
  if (outcome && !outcome->record_gone && (status < 200 || status > 299)) std::abort();
  if (outcome && outcome->record_gone && !put) std::abort();
  return 0;
}
