// The bridge routes. Bodies are read against their limit plus one byte
// before any lock is taken; JSON bodies are parsed with the nesting limit of
// every outside document; the media stream goes straight from the socket into
// a new managed file and its first bytes must be what X-Content-Mime says.
#include "bridge/routes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/op_args.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"
#include "cdn/download.h"
#include "cdn/sniff.h"
#include "creator/accounts.h"
#include "creator/hand_out.h"
#include "db/managed_files.h"
#include "db/orphans.h"
#include "db/settings.h"
#include "db/sql.h"
#include "trust/rules.h"

namespace vantrel::bridge {
namespace fs = std::filesystem;

namespace {

bool is_capture_platform(std::string_view platform) { return platform == "douyin" || platform == "xiaohongshu"; }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  return base::arg_member(object, key);
}

// Holds only when the key is present, its value is a string, and that string equals one of the
// allowed words exactly. A missing key or a number is a plain mismatch, so the caller picks the
// error message.
bool member_is_text_in(const nlohmann::json& object, std::string_view key,
                       std::initializer_list<std::string_view> allowed) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), std::string_view(text)) != allowed.end();
}

// A work id that can travel into file names, links and JSON documents
// unharmed: valid UTF-8, no control character, none of "/", "?" and "#".
bool is_safe_work_id(std::string_view work_id) {
  // The limit counts bytes, not characters: 256 ASCII letters pass, while 100 characters of three
  // bytes each make 300 bytes and are refused.
  if (work_id.empty() || work_id.size() > WORK_ID_LIMIT) return false;
  if (!base::is_valid_utf8(work_id) || base::has_control(work_id)) return false;
  return work_id.find_first_of("/?#") == std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small parsers

Result<std::uint16_t> parse_media_index(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is dropped: "+7" reads as 7, "+" leaves no digits and fails the next check, and
  // "++7" fails in the loop.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("Invalid media index");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("Invalid media index");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value entering the next round is at most 65535 and the
    // largest intermediate result is 655359, which cannot overflow 32 bits however long the text
    // is. Leading zeros are harmless: "0007" gives 7.
    if (value > 65535) return fail("Invalid media index");
  }
  return static_cast<std::uint16_t>(value);
}

std::string trim_work_title(std::string_view text) {
  // Trimming comes before the cut, so white space in front of the title does not use up part of
  // the 256 characters.
  return std::string(base::cut_code_points(base::trim_white_space(text), WORK_TITLE_LIMIT));
}

std::optional<std::string> filter_work_title(std::optional<std::string> text) {
  // The header path trims before it calls this, so a title made only of white space arrives here
  // empty and becomes no title.
  if (!text || text->empty() || base::has_control(*text)) return std::nullopt;
  return text;
}

bool host_in_allowlist(const nlohmann::json& hosts, std::string_view host) {
  if (!hosts.is_array()) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const nlohmann::json& h) {
    return h.is_string() && h.get_ref<const std::string&>() == host;
  });
}

std::optional<std::string> work_title_from_header(const BridgeRequest& request) {
  auto header = single_bridge_header(request.headers, "X-Work-Title");
  // The size is tested on the header as sent, before decoding. A percent-encoded character of
  // three bytes takes nine bytes here, so 8192 bytes hold about 910 such characters, still well
  // above the 256 that are kept.
  if (!header || header->size() > WORK_TITLE_HEADER_LIMIT) return std::nullopt;
  std::string decoded = base::percent_decode(*header);
  // Percent escapes can produce arbitrary bytes, so validity is tested on the decoded text, and
  // before the trimming and cutting that work on characters.
  if (!base::is_valid_utf8(decoded)) return std::nullopt;
  return filter_work_title(trim_work_title(decoded));
}

// The match is exact, so a value with a parameter added, such as "image/png; q=1", is unsupported.
// The returned view points into a string literal and stays valid after the call.
Result<std::string_view> media_extension_for_mime(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> TABLE = {{
      {"video/mp4", "mp4"},
      {"audio/mpeg", "mp3"},
      {"image/jpeg", "jpg"},
      {"image/png", "png"},
      {"image/webp", "webp"},
  }};
  for (const auto& [type, ext] : TABLE) {
    if (type == mime) return ext;
  }
  return fail("Unsupported MIME");
}

Result<std::string> read_limited_body(BridgeRequest& request, std::size_t limit, const char* too_large) {
  std::string body;
  // A request without a body reader yields empty text, not an error; what an empty body means is
  // left to the caller.
  if (!request.body) return body;
  std::vector<std::byte> chunk(64 * 1024);
  while (body.size() <= limit) {
    // Asks for at most one byte beyond the limit. With a limit of 16384 and 16384 bytes already
    // read, the loop runs once more and wants a single byte: getting none proves the body fits,
    // getting one makes 16385 and proves it too large. Memory use therefore stays bounded whatever
    // length the sender claims.
    std::size_t want = std::min(chunk.size(), limit + 1 - body.size());
    auto n = request.body(std::span<std::byte>(chunk.data(), want));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (body.size() > limit) return fail(too_large);
  return body;
}

// ---------------------------------------------------------------------------
// Routes

Result<nlohmann::json> rules_route(db::AppState& state) {
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  return trust::active_capture_rules(guard->conn());
}

Result<nlohmann::json> draft_pending_route(db::AppState& state, const BridgeRequest& request) {
  auto manual_header = single_bridge_header(request.headers, "X-Draft-Manual");
  // Manual only when the header is exactly "1". A header that cannot be read counts as not manual,
  // whereas a failure to read X-Platform below ends the request.
  bool manual = manual_header && *manual_header == "1";

  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  auto platform = single_bridge_header(request.headers, "X-Platform");
  if (!platform) return fail(platform.error());
  return creator::hand_out_publish_draft(guard->conn(), *platform, manual);
}

Result<nlohmann::json> capture_route(db::AppState& state, BridgeRequest& request) {
  auto body = read_limited_body(request, CAPTURE_BODY_LIMIT, "Capture too large");
  if (!body) return fail(body.error());
  auto envelope = base::parse_json(*body);
  if (!envelope) return fail(envelope.error());

  const nlohmann::json* version = member(*envelope, "protocolVersion");
  // The integer test is needed beside the comparison, because the JSON library treats 1.0 as equal
  // to 1; here 1.0 and the text "1" are both refused.
  bool version_ok = version != nullptr && version->is_number_integer() && *version == 1;
  if (!version_ok || !member_is_text_in(*envelope, "platform", {"douyin", "xiaohongshu"}) ||
      member(*envelope, "rawPayload") == nullptr) {
    return fail("Invalid capture");
  }
  if (!member_is_text_in(*envelope, "scene", {"like", "search", "single", "creator", "collection"}) ||
      !member_is_text_in(*envelope, "captureLayer", {"L1_PASSIVE_INTERCEPT", "L2_DOM_FALLBACK"})) {
    return fail("Invalid capture scene");
  }
  // A reference into the envelope, which must stay unmodified while it is used. The check above
  // has already proved the member to be a string, so get_ref cannot throw.
  const std::string& platform = (*envelope)["platform"].get_ref<const std::string&>();

  auto page_text = base::required_str_arg(*envelope, "pageUrl");
  if (!page_text) return fail(page_text.error());
  auto page = base::parse_url(*page_text);
  if (!page) return fail(page.error());

  // The rules are moved out of the locked block so that the origin checks run without the lock. It
  // is taken a second time for the insert, so a capture is judged by the rules in force at this
  // moment.
  nlohmann::json rules;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto in_force = trust::active_capture_rules(guard->conn());
    if (!in_force) return fail(in_force.error());
    rules = std::move(*in_force);
  }

  // Stays null unless the rules list this platform.
  nlohmann::json entry;
  if (const nlohmann::json* platforms = member(rules, "platforms")) {
    if (const nlohmann::json* found = member(*platforms, platform)) entry = *found;
  }
  const nlohmann::json* enabled = member(entry, "enabled");
  // Only a boolean true switches a platform on; a missing member, a number or a text counts as
  // off.
  bool enabled_ok = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  if (!enabled_ok || page->kind != base::UrlKind::special || page->scheme != "https" || !page->username.empty() ||
      page->password.has_value() || page->port.has_value()) {
    return fail("Invalid capture origin");
  }
  const nlohmann::json* hosts = member(entry, "hosts");
  // Tested apart from the host match, which would also say no to a value that is not an array, so
  // that a gap in the rules gets a different message from a page on the wrong host.
  if (hosts == nullptr || !hosts->is_array()) return fail("Missing allowlist");
  if (!host_in_allowlist(*hosts, page->host)) return fail("Invalid capture origin");

  auto rule_version = base::required_str_arg(*envelope, "ruleVersion");
  if (!rule_version) return fail(rule_version.error());
  if (rule_version->empty()) return fail("Missing capture version");

  auto captured_at = base::required_str_arg(*envelope, "capturedAt");
  if (!captured_at) return fail(captured_at.error());
  // Parsed only to validate it; the time is stored in the sender's own spelling as part of the
  // envelope.
  if (auto t = base::parse_rfc3339(*captured_at); !t) return fail(t.error());

  // Stored as the same JSON value written back compactly.
  auto text = base::dump_json(*envelope);
  if (!text) return fail(text.error());
  // The text and the id are both ready before the lock is taken, which leaves only the insert
  // inside it.
  std::string id = base::new_uuid_text();
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    if (auto r = db::insert_capture(guard->conn(), id, *text); !r) return fail(r.error());
  }
  return nlohmann::json{{"id", id}};
}

Result<nlohmann::json> capture_receipt_route(db::AppState& state, const BridgeRequest& request) {
  auto header = single_bridge_header(request.headers, "X-Capture-Id");
  if (!header) return fail(header.error());
  auto uuid = base::parse_uuid(*header);
  if (!uuid) return fail(uuid.error());

  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  // Looks up the text written back from the parsed UUID, not the header as it was sent.
  auto work_ids = db::read_capture_receipt(guard->conn(), uuid->text());
  if (!work_ids) {
    // Having no row is an answer, not a failure: the reply then carries a null "workIds", which
    // the sender can tell apart from a list. Other database errors are passed on.
    if (!db::is_no_row_error(work_ids.error())) return fail(work_ids.error());
    return nlohmann::json{{"workIds", nullptr}};
  }
  return nlohmann::json{{"workIds", std::move(*work_ids)}};
}

Result<nlohmann::json> creator_bind_route(db::AppState& state, BridgeRequest& request) {
  // Read in full before the lock is taken, so a slow sender cannot hold up other users of the
  // database.
  auto body = read_limited_body(request, PROFILE_BODY_LIMIT, "Profile too large");
  if (!body) return fail(body.error());
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  auto profile = base::parse_json(*body);
  if (!profile) return fail(profile.error());
  return creator::save_creator_profile(guard->conn(), *profile);
}

Result<bool> store_streamed_media(db::AppState& state, const fs::path& file,
                                  std::optional<std::uint64_t> declared_length, std::string_view platform,
                                  std::string_view work_id, std::uint16_t index,
                                  const std::optional<std::string>& title) {
  // When the request declared a length, the file on disk must match it exactly: 1000 declared and
  // 999 written is an incomplete stream. This runs before the lock, so a short file never touches
  // the database. Without a declared length there is nothing to compare and the step is skipped.
  if (declared_length) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size != *declared_length) return fail("Incomplete stream");
  }

  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  sqlite3* conn = guard->conn();
  // The media row, the settings and the adoption belong together and become final at the single
  // commit below; each error return leaves before it.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  std::string path = file.string();
  bool inserted = false;
  auto existing = db::query_optional_text(conn, "SELECT path FROM media WHERE platform=? AND work_id=? AND idx=?",
                                          platform, work_id, static_cast<std::int64_t>(index));
  if (!existing) return fail(existing.error());
  // Three cases follow from the lookup: a recorded file that fails the check is replaced, a
  // missing row is inserted, and a sound file is kept. In the last case the flag stays false, but
  // the steps after this block still run.
  if (*existing && !db::check_managed_file(conn, fs::path(**existing))) {
    // The recorded original is gone or no longer a sound managed file: the
    // fresh stream takes its place, and the old path is queued for clean-up.
    auto replaced = db::upsert_media_file(conn, platform, work_id, index, path);
    if (!replaced) return fail(replaced.error());
    inserted = true;
  } else if (!*existing) {
    auto changed = db::execute(conn, "INSERT INTO media VALUES(?,?,?,?) ON CONFLICT(platform,work_id,idx) DO NOTHING",
                               platform, work_id, static_cast<std::int64_t>(index), path);
    if (!changed) return fail(changed.error());
    // The statement does nothing on a conflicting row, so a change count of 1 means this file was
    // recorded and 0 means another row holds the place.
    inserted = *changed == 1;
  }

  // The keys are built from asset ids, so asset 42 of this work loses the setting "detached:42".
  // This happens for a surplus file too: sending the work again is enough to un-detach it.
  if (auto r = db::execute(conn,
                           "DELETE FROM settings WHERE key IN (SELECT 'detached:'||id FROM assets WHERE platform=? "
                           "AND work_id=?)",
                           platform, work_id);
      !r) {
    return fail(r.error());
  }
  std::optional<std::string_view> title_view;
  // The view borrows from the caller's title, which outlives the call below.
  if (title) title_view = *title;
  if (auto r = db::adopt_orphan_media(conn, db::WorkRef{platform, work_id}, title_view); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return inserted;
}

Result<nlohmann::json> media_stream_route(db::AppState& state, BridgeRequest& request) {
  // The identity, type and declared size are all settled from the headers before the body is read,
  // so a request refused here leaves no file behind.
  auto platform = single_bridge_header(request.headers, "X-Platform");
  if (!platform) return fail(platform.error());
  auto work_id = single_bridge_header(request.headers, "X-Work-Id");
  if (!work_id) return fail(work_id.error());
  auto index_text = single_bridge_header(request.headers, "X-Media-Index");
  if (!index_text) return fail(index_text.error());
  auto index = parse_media_index(*index_text);
  if (!index) return fail(index.error());
  if (!is_capture_platform(*platform) || !is_safe_work_id(*work_id)) return fail("Invalid media identity");

  auto mime = single_bridge_header(request.headers, "X-Content-Mime");
  if (!mime) return fail(mime.error());
  auto ext = media_extension_for_mime(*mime);
  if (!ext) return fail(ext.error());

  std::optional<std::string> title = work_title_from_header(request);

  // An early refusal that saves the transfer. A request that declares no length passes, and the
  // same limit is handed to the copy below.
  if (request.content_length && *request.content_length > cdn::MEDIA_FILE_LIMIT) return fail("Media too large");

  auto folder = db::media_cache_dir(state);
  if (!folder) return fail(folder.error());

  // The first bytes must be what the header says; the check runs as soon as
  // they have arrived, so a mislabelled stream is not copied to its end.
  std::string head;
  // Set by the reader so that the route can report the mismatch itself, whatever error the copy
  // returns after its reader fails.
  bool type_mismatch = false;
  std::string_view expected = *ext;
  // Captures the request, the head and the flag by reference, so it must not be kept beyond this
  // call.
  db::ByteReader checked_reader = [&](std::span<std::byte> out) -> Result<std::size_t> {
    if (!request.body) return std::size_t{0};
    auto n = request.body(out);
    if (!n) return n;
    // An empty body is refused by the copy itself ("Invalid stream length").
    if (*n == 0 && head.empty()) return n;
    // The head is gathered over as many reads as it takes, since the first may bring fewer bytes
    // than the sniff wants. Once it is full, later reads skip this block and the type is not
    // tested again.
    if (head.size() < cdn::MEDIA_SNIFF_BYTES) {
      std::size_t take = std::min(*n, cdn::MEDIA_SNIFF_BYTES - head.size());
      head.append(reinterpret_cast<const char*>(out.data()), take);
      // A file shorter than the sniff length never fills the head, so the end of the stream also
      // triggers the check, on the bytes that did arrive.
      bool head_done = head.size() == cdn::MEDIA_SNIFF_BYTES || *n == 0;
      if (head_done) {
        auto sniffed = cdn::sniff_media_type(std::string_view(head));
        // Both sides are file extensions: under an "image/png" header the expected value is "png",
        // and any other or unknown result fails before this chunk is passed to the copy.
        if (!sniffed || *sniffed != expected) {
          type_mismatch = true;
          return fail("Media type mismatch");
        }
      }
    }
    return n;
  };

  auto file = db::stream_to_managed_file(checked_reader, *folder, *ext, cdn::MEDIA_FILE_LIMIT);
  if (!file) {
    if (type_mismatch) return fail("Media type mismatch");
    return fail(file.error());
  }

  auto stored = store_streamed_media(state, *file, request.content_length, *platform, *work_id, *index, title);
  // The file is already on disk when the database step runs. If that step fails or finds the file
  // surplus, no media row names it, so it has to be removed here.
  if (!stored || !*stored) {
    std::error_code ec;
    fs::remove(*file, ec);
    // A failed removal is reported ahead of the storing error. A surplus file that was removed is
    // not an error: the work already has its media, and the reply is the same as for a new file.
    if (ec) return fail(ec.message());
    if (!stored) return fail(stored.error());
  }
  return nlohmann::json{{"stored", true}};
}

}  // namespace vantrel::bridge
