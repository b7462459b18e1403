// Feishu record sync: the open-platform request, the write channel over
// HTTPS or lark-cli, and the sync itself with its log.
#include "feishu/sync.h"

#include <array>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/op_args.h"
#include "base/time.h"
#include "base/unicode.h"
#include "build_config.h"
#include "db/sql.h"
#include "feishu/cli_probe.h"
#include "feishu/locator.h"
#include "feishu/reply.h"

namespace vantrel::feishu {

namespace {

using nlohmann::json;

// Used twice: records_path builds request paths from it, and the CLI branch of feishu_api_write
// refuses a path that does not start with it.
constexpr std::string_view BITABLE_PREFIX = "/open-apis/bitable/v1/apps/";
constexpr const char* TOKEN_PATH = "/open-apis/auth/v3/tenant_access_token/internal";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
// The fields shortened_cli_data may cut, matched by exact name against the keys of the `fields`
// object. Text in other fields is never shortened.
constexpr std::array<const char*, 5> LONG_TEXT_FIELDS = {"原始逐字稿/OCR", "AI精修与二创稿", "爆款拆解与合规结论",
                                                         "作品正文", "评论内容"};

// The column order matters: sync_feishu reads columns 0, 1 and 2 as key, table and record.
constexpr std::string_view SQL_READ_SYNC_LOG = "SELECT sync_key, table_id, record_id FROM feishu_sync_log";
// There is no column list, so the four values go in by table order: sync key, table, record, then
// the time from write_sync_log.
constexpr std::string_view SQL_WRITE_SYNC_LOG = "INSERT OR REPLACE INTO feishu_sync_log VALUES(?,?,?,?)";

// Whole syncs, one at a time (see the header).
std::mutex& sync_mutex() {
  // A function-local static is constructed on first use, and C++ makes that construction
  // thread-safe.
  static std::mutex mutex;
  return mutex;
}

// The reply's `code` when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> reply_code(const json& reply) {
  // Empty for a non-object, a missing `code`, or one that is not an integer. The two channels read
  // that differently: judge_feishu_reply takes it as 0, while feishu_api_write falls back on
  // whether the CLI run succeeded.
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("code");
  if (it == reply.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is also true for
  // those. Testing unsigned first lets 9223372036854775808 (one above the signed maximum) come
  // back empty instead of wrapping to a negative code.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// A record id from the log or from a reply ends up as a URL path segment in a later PUT, so only
// ASCII letters, digits, `_` and `-` pass. A slash, a dot or an empty id is refused.
bool is_valid_record_id(std::string_view id) {
  if (id.empty() || id.size() > RECORD_ID_MAX_BYTES) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Visible ASCII only: the token goes into a header line, and libcurl does not
// refuse CR or LF there.
bool is_header_safe_token(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// What the log knows of one sync key. The table is kept with the record because a record id counts
// only while the configured table is still the same.
struct LogEntry {
  std::string table_id;
  std::string record_id;
};
using SyncLogIndex = std::unordered_map<std::string, LogEntry>;

// One row waiting to be logged. Rows are collected during the network calls and written together
// by write_sync_log, so the database lock is not held while requests run.
struct SyncLogRow {
  std::string sync_key;
  std::string table_id;
  std::string record_id;
};

// `unchanged` means no request was sent: the comment is already logged for this table.
enum class RecordWriteOutcome { created, updated, unchanged };

// Comments are counted only when created. Works count as created or updated.
struct Counters {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t comments = 0;
};

std::string records_path(const std::string& base_token, const std::string& table_id) {
  return std::string(BITABLE_PREFIX) + base_token + "/tables/" + table_id + "/records";
}

// Creates or updates one record. A usable log entry (same table, valid id) leads to a PUT for a
// work and to nothing at all for a comment, which is written once and then left alone. Otherwise,
// or when the PUT finds the record gone, a POST creates a new one. Success adds to `rows`, except
// for `unchanged`.
Result<RecordWriteOutcome> write_bitable_record(SyncLogIndex& index, std::vector<SyncLogRow>& rows,
                                                const std::string& sync_key, const std::string& base_token,
                                                const std::string& table_id, const json& fields, bool works_record,
                                                const FeishuWriteChannel& channel) {
  const json body = {{"fields", fields}};
  // If the configured table has changed since the entry was logged, the entry is passed over and
  // the record is created in the new table.
  if (auto it = index.find(sync_key);
      it != index.end() && it->second.table_id == table_id && is_valid_record_id(it->second.record_id)) {
    if (!works_record) return RecordWriteOutcome::unchanged;
    const std::string record_id = it->second.record_id;
    auto put = feishu_api_write(channel, "PUT", records_path(base_token, table_id) + "/" + record_id, body);
    if (!put) return fail(put.error());
    // A record deleted on the Feishu side is no error: control falls through to the POST, and the
    // new id replaces the old one in the index.
    if (!put->record_gone) {
      rows.push_back({sync_key, table_id, record_id});
      return RecordWriteOutcome::updated;
    }
  }
  auto post = feishu_api_write(channel, "POST", records_path(base_token, table_id), body);
  if (!post) return fail(post.error());
  if (post->record_gone) return fail(SYNC_CREATE_GONE);
  // Points into post->reply, so it is valid only as long as `post` lives. The id is looked for
  // under data.record first, then under a top-level record.
  const json* id = nullptr;
  const json& reply = post->reply;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_object()) {
      auto record = data->find("record");
      if (record != data->end() && record->is_object()) {
        auto rid = record->find("record_id");
        if (rid != record->end() && rid->is_string()) id = &*rid;
      }
    }
    if (id == nullptr) {
      auto record = reply.find("record");
      if (record != reply.end() && record->is_object()) {
        auto rid = record->find("record_id");
        if (rid != record->end() && rid->is_string()) id = &*rid;
      }
    }
  }
  if (id == nullptr || !is_valid_record_id(id->get_ref<const std::string&>())) return fail(SYNC_NO_RECORD_ID);
  const std::string record_id = id->get<std::string>();
  // Updating the index at once makes a repeated key in the same batch find the record just made.
  // Two works with the same key give one created and one updated, not two records.
  index[sync_key] = {table_id, record_id};
  rows.push_back({sync_key, table_id, record_id});
  return RecordWriteOutcome::created;
}

// Works through the items in order and stops at the first failure. Records written before it stay
// in Feishu, and their rows stay in `rows`, so the caller must log them even when this fails.
// Input is checked item by item, so a bad third item is found only after the first two were sent.
Result<void> write_sync_items(const json& items, SyncLogIndex& index, std::vector<SyncLogRow>& rows,
                              const FeishuConfig& config, const FeishuWriteChannel& channel, Counters& counters) {
  for (const json& item : items) {
    auto key = base::required_str_arg(item, "syncKey");
    if (!key) return fail(key.error());
    if (key->empty() || key->size() > SYNC_KEY_MAX_BYTES) return fail("Invalid syncKey");
    const json* fields = base::arg_member(item, "assetFields");
    if (fields == nullptr || !fields->is_object()) return fail("Invalid assetFields");
    auto written = write_bitable_record(index, rows, std::string(*key), config.base_token, config.asset_table_id,
                                        *fields, true, channel);
    if (!written) return fail(written.error());
    if (*written == RecordWriteOutcome::created) ++counters.created;
    if (*written == RecordWriteOutcome::updated) ++counters.updated;

    // Comments are optional: without a comment table, or without a `comments` array, the item ends
    // with its work record and no error.
    if (config.comment_table_id.empty()) continue;
    const json* comments = base::arg_member(item, "comments");
    if (comments == nullptr || !comments->is_array()) continue;
    std::size_t seen = 0;
    for (const json& comment : *comments) {
      // Comments past SYNC_BATCH_MAX are left out without an error. The test uses the count before
      // the increment, so exactly SYNC_BATCH_MAX comments are handled.
      if (seen++ == SYNC_BATCH_MAX) break;
      auto comment_key = base::required_str_arg(comment, "syncKey");
      if (!comment_key) return fail(comment_key.error());
      if (comment_key->size() < 8 || comment_key->size() > SYNC_KEY_MAX_BYTES || !comment_key->starts_with("comment:")) {
        return fail("Invalid comment syncKey");
      }
      const json* comment_fields = base::arg_member(comment, "fields");
      if (comment_fields == nullptr || !comment_fields->is_object()) return fail("Invalid comment fields");
      auto done = write_bitable_record(index, rows, std::string(*comment_key), config.base_token,
                                       config.comment_table_id, *comment_fields, false, channel);
      if (!done) return fail(done.error());
      if (*done == RecordWriteOutcome::created) ++counters.comments;
    }
  }
  return {};
}

// Writes the call's new rows in one transaction with one time; a failure
// loses the rows (their records are created again by the next sync) and is
// not reported.
void write_sync_log(db::AppState& state, const std::vector<SyncLogRow>& rows) {
  // The lock is taken afresh here, after the requests are done.
  auto guard = db::lock_database(state);
  if (!guard) return;
  auto tx = db::Transaction::begin(guard->conn());
  if (!tx) return;
  const std::string now = base::now_rfc3339();
  for (const SyncLogRow& row : rows) {
    (void)db::execute(guard->conn(), SQL_WRITE_SYNC_LOG, row.sync_key, row.table_id, row.record_id, now);
  }
  (void)tx->commit();
}

// Trades the app id and secret for the token that the HTTPS writes of this sync carry. The request
// itself goes out without an Authorization header. A reply without a usable token fails here,
// before any record is written.
Result<std::string> tenant_access_token(const FeishuConfig& config, const SyncOptions& options) {
  auto reply = feishu_https_request(options.api_base, std::nullopt, "POST", TOKEN_PATH,
                                    {{"app_id", config.app_id}, {"app_secret", config.app_secret}}, options.transport);
  if (!reply) return fail(reply.error());
  if (reply->record_gone || !reply->reply.is_object()) return fail(SYNC_TOKEN_FAILED);
  auto token = reply->reply.find("tenant_access_token");
  if (token == reply->reply.end() || !token->is_string() ||
      !is_header_safe_token(token->get_ref<const std::string&>())) {
    return fail(SYNC_TOKEN_FAILED);
  }
  return token->get<std::string>();
}

}  // namespace

// The override is looked at only in builds that define VANTREL_TEST_BUILD; other builds always use
// the built-in origin.
std::string feishu_open_api_origin() {
#ifdef VANTREL_TEST_BUILD
  if (auto test = loopback_override("VANTREL_TEST_FEISHU_ORIGIN", false)) return *test;
#endif
  return build::FEISHU_OPEN_API_ORIGIN;
}

// One JSON request and its verdict. Any method other than PUT goes out as POST. Whether it was a
// PUT is passed on to judge_feishu_reply, since only an update can meet a record that is gone.
Result<WriteOutcome> feishu_https_request(std::string_view origin, const std::optional<std::string>& token,
                                          std::string_view method, std::string_view path, const json& body,
                                          const HttpTransport& transport) {
  HttpRequest request;
  const bool put = method == "PUT";
  request.method = put ? "PUT" : "POST";
  request.url = std::string(origin) + std::string(path);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  request.headers.emplace_back("Accept", "*/*");
  auto text = base::dump_json(body);
  if (!text) return fail(text.error());
  request.body = std::move(*text);
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(20);
  request.body_limit = FEISHU_REPLY_LIMIT;
  if (token && !is_header_safe_token(*token) && !token->empty()) return fail("Invalid header value");

  auto response = http_exchange(request, transport);
  if (!response) return fail(response.error());
  // A cut-off body is reported as too large before parsing, which would otherwise give a
  // misleading unreadable-reply error.
  if (response->body_too_large) return fail(FEISHU_REPLY_TOO_LARGE);
  return judge_feishu_reply(put, response->status, response->body);
}

// Turns status and `code` into one outcome. Success needs both a 2xx status and code 0, and a
// missing code counts as 0: HTTP 200 with no code succeeds, HTTP 500 with no code fails.
Result<WriteOutcome> judge_feishu_reply(bool put, long status, std::string_view body) {
  auto reply = base::parse_json(body);
  if (!reply) return fail(reply.error().context(FEISHU_REPLY_UNREADABLE));
  const std::int64_t code = reply_code(*reply).value_or(0);
  // Comes before the general failure so that a PUT can report "gone" and let write_bitable_record
  // create the record again. A 404 on a POST is an ordinary failure.
  if (put && (status == 404 || code == FEISHU_CODE_RECORD_GONE)) return WriteOutcome{true, nullptr};
  if (code == FEISHU_CODE_FIELDS_MISSING) return fail(FEISHU_FIELDS_MISSING);
  if (status >= 200 && status <= 299 && code == 0) return WriteOutcome{false, std::move(*reply)};
  return fail("飞书开放平台请求失败（HTTP " + std::to_string(status) + "，错误码 " + std::to_string(code) + "）");
}

// Lengths are in bytes; a missing or non-string field counts as 0. On a tie the later name wins:
// lengths 10, 40, 40, 0, 5 give the third field. With no long text at all the result is the last
// name with length 0, so the caller must check that the field exists.
std::pair<std::string, std::size_t> longest_long_text_field(const json& fields) {
  std::pair<std::string, std::size_t> best{LONG_TEXT_FIELDS[0], 0};
  bool first = true;
  for (const char* name : LONG_TEXT_FIELDS) {
    std::size_t length = 0;
    if (fields.is_object()) {
      auto it = fields.find(name);
      if (it != fields.end() && it->is_string()) length = it->get_ref<const std::string&>().size();
    }
    if (first || length >= best.second) best = {name, length};
    first = false;
  }
  return best;
}

// `data` must be the dump of `body`. Each pass cuts the currently longest long-text field in a
// copy and dumps it again, so `body` is untouched. The result can still exceed CLI_DATA_BUDGET
// when the passes run out or nothing is left to cut; the caller then checks CLI_DATA_LIMIT.
std::string shortened_cli_data(const json& body, std::string data) {
  json copy = body;
  for (int passes = 0; passes < SHORTEN_MAX_PASSES && data.size() > CLI_DATA_BUDGET;) {
    if (!copy.is_object()) break;
    auto fields = copy.find("fields");
    if (fields == copy.end() || !fields->is_object()) break;
    const std::string name = longest_long_text_field(*fields).first;
    ++passes;
    auto value = fields->find(name);
    if (value == fields->end() || !value->is_string()) break;
    const std::string s = value->get<std::string>();
    const std::size_t n = s.size();
    // The longest field is already short, so the others are too and further passes would gain
    // nothing.
    if (n <= SHORTEN_THRESHOLD_BYTES) break;
    const std::size_t excess = data.size() - CLI_DATA_BUDGET;
    // Takes off at least a third, or the whole excess if that is more. With n = 9000 and an excess
    // of 1000, cut is 3000 and keep 6000; with an excess of 5000, keep is 4000, before the floor
    // below applies. JSON escapes and the added ellipsis make the real saving differ from `cut`,
    // hence the loop.
    const std::size_t cut = std::max(n / 3, excess);
    // The sizes are unsigned, so a cut of n or more must give 0 here; n - cut would wrap to a huge
    // number.
    std::size_t keep = cut >= n ? 0 : n - cut;
    if (keep < SHORTEN_KEEP_FLOOR_BYTES + 1) keep = SHORTEN_KEEP_FLOOR_BYTES;
    if (keep > n) keep = n;
    while (keep > 0 && keep < n && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    *value = s.substr(0, keep) + std::string(ELLIPSIS);
    auto text = base::dump_json(copy);
    if (!text) break;
    data = std::move(*text);
  }
  return data;
}

// The one place where the two channels part. Mode "https" sends the request directly; any other
// mode goes through lark-cli. Both report a vanished record the same way, and only for PUT, so
// write_bitable_record need not know which channel is in use.
Result<WriteOutcome> feishu_api_write(const FeishuWriteChannel& channel, std::string_view method,
                                      std::string_view path, const json& body) {
  if (channel.config.mode == "https") {
    return feishu_https_request(channel.api_base, channel.access_token, method, path, body, channel.transport);
  }
  if (!channel.cli_path) return fail(CLI_NOT_FOUND_FOR_WRITE);
  if (method != "POST" && method != "PUT") return fail("Invalid CLI method");
  if (!path.starts_with(BITABLE_PREFIX)) return fail("Invalid Feishu API path");
  auto text = base::dump_json(body);
  if (!text) return fail(text.error());
  std::string data = std::move(*text);
  // Shortening aims at CLI_DATA_BUDGET, but only data above CLI_DATA_LIMIT is refused. Only the
  // CLI channel shortens; over HTTPS the full text is sent.
  if (data.size() > CLI_DATA_BUDGET) data = shortened_cli_data(body, std::move(data));
  if (data.size() > CLI_DATA_LIMIT) return fail(CLI_DATA_TOO_LONG);

  auto run = run_lark_cli(*channel.cli_path,
                          {"api", std::string(method), std::string(path), "--as", "user", "--data", data},
                          CLI_WRITE_TIMEOUT);
  if (!run) return fail(run.error());
  auto reply = parse_cli_json(run->stdout_bytes);
  // When the output cannot be parsed, the run's success picks the message: an invalid reply from a
  // good run, a failed write otherwise.
  if (!reply) return fail(run->success ? CLI_REPLY_INVALID : CLI_WRITE_FAILED);
  const auto code = reply_code(*reply);
  // Without a code the CLI's own success decides, and the reply is passed on. write_bitable_record
  // still demands a record id from it after a POST.
  if (!code) {
    if (run->success) return WriteOutcome{false, std::move(*reply)};
    return fail(CLI_WRITE_FAILED);
  }
  if (method == "PUT" && *code == FEISHU_CODE_RECORD_GONE) return WriteOutcome{true, nullptr};
  if (*code == FEISHU_CODE_FIELDS_MISSING) return fail(FEISHU_FIELDS_MISSING);
  // Code 0 from a failed run is not a success; it falls through to the refusal below, which then
  // names code 0.
  if (*code == 0 && run->success) return WriteOutcome{false, std::move(*reply)};
  return fail("飞书多维表格写入被拒绝（错误码 " + std::to_string(*code) + "）");
}

// Checks the batch, reads the configuration and log under the database lock, prepares the channel,
// writes the items and logs the new rows. The network part runs without the database lock.
Result<json> sync_feishu(db::AppState& state, const OpArgs& args, const SyncOptions& options) {
  std::optional<std::filesystem::path> cli_path = find_lark_cli();
  const json* items = base::arg_member(args, "items");
  if (items == nullptr || !items->is_array()) return fail(SYNC_ITEMS_MISSING);
  if (items->empty() || items->size() > SYNC_BATCH_MAX) return fail(SYNC_BATCH_SIZE);

  // Held until the return, across all requests. A second sync therefore reads the log only after
  // the first has written its rows; otherwise both could miss the same key and create the record
  // twice. It is taken before the database lock, and that order must stay the same.
  std::lock_guard serial(sync_mutex());
  FeishuConfig config;
  SyncLogIndex index;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto loaded = load_feishu_config(guard->conn());
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail(SYNC_NOT_CONFIGURED);
    config = std::move(**loaded);
    // Both values become URL path segments in records_path, so they must have the right form and
    // carry no white space at either end.
    if (!is_base_token_form(config.base_token) || config.base_token != base::trim_white_space(config.base_token) ||
        !is_table_id_form(config.asset_table_id) ||
        config.asset_table_id != base::trim_white_space(config.asset_table_id)) {
      return fail(SYNC_CONFIG_INVALID);
    }
    auto stmt = db::Statement::prepare(guard->conn(), SQL_READ_SYNC_LOG);
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      for (int c = 0; c < 3; ++c) {
        // One column that is not text, NULL included, fails the whole sync before anything is
        // sent.
        if (stmt->column_type(c) != SQLITE_TEXT) return fail("Sync log column is not text");
      }
      index[stmt->column_text(0)] = {stmt->column_text(1), stmt->column_text(2)};
    }
  }

  FeishuWriteChannel channel{config, options.api_base, std::nullopt, std::nullopt, options.transport};
  if (config.mode == "cli") {
    if (!cli_path) return fail(CLI_START_FAILED);
    channel.cli_path = cli_path;
  } else if (config.mode == "https") {
    if (config.app_id.empty() || config.app_secret.empty()) return fail(SYNC_APP_CREDENTIALS);
    // Fetched once per sync and shared by all its writes.
    auto token = tenant_access_token(config, options);
    if (!token) return fail(token.error());
    channel.access_token = std::move(*token);
  }

  Counters counters;
  std::vector<SyncLogRow> rows;
  auto written = write_sync_items(*items, index, rows, config, channel, counters);
  // Logging comes before the error is returned: if item 5 fails, the records of items 1 to 4
  // already exist, and without their rows the next sync would create them again.
  if (!rows.empty()) write_sync_log(state, rows);
  if (!written) return fail(written.error());
  return json{{"created", counters.created},
              {"updated", counters.updated},
              {"comments", counters.comments},
              {"mode", config.mode}};
}

}  // namespace vantrel::feishu
