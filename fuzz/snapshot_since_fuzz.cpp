// The snapshot op's arguments and reply tag on arbitrary input, against a real
// library in which one work changes between polls: whatever is sent, the reply
// is one JSON document, and only a tag this window sent (as `since`) gets the
// changes alone, which then merge into the held document to give the whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sql.h"
#include "fuzz_library.h"
#include "library/ops.h"
#include "library/snapshot.h"
#include "ops/op.h"

namespace {

using nlohmann::json;
using namespace vantrel;

class NoWindow : public platform::AppHost {
 public:
  std::optional<std::filesystem::path> pick_file(const std::vector<platform::FileFilter>&) override { return {}; }
  std::optional<std::filesystem::path> pick_folder() override { return {}; }
  std::optional<std::filesystem::path> save_file(const std::string&) override { return {}; }
  void admit_local_file(const std::filesystem::path&) override {}
  Result<std::filesystem::path> resource_dir() const override { return std::filesystem::path(); }
  Result<std::filesystem::path> app_data_dir() const override { return std::filesystem::path(); }
};

struct Fixture {
  fuzzing::FuzzLibrary lib{"snapshot-since"};
  db::AppState state{{}, db::Database(), 47321};
  NoWindow host;
  int round = 0;

  Fixture() {
    for (const char* sql :
         {"INSERT INTO collections(id,name,created_at,updated_at) VALUES('c','c','t','t')",
          "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
          "created_at,updated_at) VALUES('a1','c','douyin','w1','video','s','L1','u','t','2024-01-01'),"
          "('a2','c','douyin','w2','video','s','L1','u','t','2024-01-02'),"
          "('a3','c','douyin','w3','video','s','L1','u','t','2024-01-02')"}) {
      if (!db::execute(lib.conn.get(), sql)) std::abort();
    }
  }

  std::set<std::string> sent;  // every tag this window sent

  // The op as the dispatcher runs it: inside a transaction, with the tag the
  // page sent. The reply's text ("" when the page holds it) and tag.
  std::pair<std::string, std::string> op(const json& args, std::string_view held) {
    sqlite3* conn = lib.conn.get();
    if (!db::execute(conn, "BEGIN DEFERRED")) std::abort();
    OpCall call{"snapshot", state, host, args, conn, false, held};
    auto reply = library::snapshot_op(call);
    if (!db::execute(conn, "COMMIT") || !reply) std::abort();
    sent.insert(reply->tag());
    return {reply->held() ? std::string() : reply->text(), reply->tag()};
  }
  void change() {
    const std::string title = "t" + std::to_string(++round % 3);
    if (!db::execute(lib.conn.get(), "UPDATE assets SET title=?, updated_at=? WHERE id='a1'", title,
                     round % 2 == 0 ? std::string("2025") : std::string("2024-01-02"))) {
      std::abort();
    }
  }
};

json merge(const json& held, const json& changes) {
  const json& delta = changes.at("delta");
  std::set<std::string> drop;
  for (const json& id : delta.at("removed")) drop.insert(id.get<std::string>());
  for (const json& work : changes.at("assets")) drop.insert(work.at("id").get<std::string>());
  json kept = json::array();
  for (const json& work : held.at("assets")) {
    if (!drop.contains(work.at("id").get<std::string>())) kept.push_back(work);
  }
  json assets = json::array();
  std::size_t next = 0;
  for (std::size_t i = 0; i < changes.at("assets").size(); ++i) {
    while (assets.size() < delta.at("at")[i].get<std::size_t>()) assets.push_back(kept.at(next++));
    assets.push_back(changes.at("assets")[i]);
  }
  while (next < kept.size()) assets.push_back(kept[next++]);
  json merged = changes;
  merged.erase("delta");
  merged["assets"] = std::move(assets);
  return merged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::parse_json(text, 64);
  const json args = parsed ? *parsed : json(nullptr);

  const auto [first, tag] = f.op(json::object(), "");
  const json held = json::parse(first);
  f.change();
  // Fuzzed arguments and reply tag: any reply is one JSON document, and the
  // changes alone only for `since` naming a reply this window sent.
  const auto [reply, reply_tag] = f.op(args, text.size() <= 64 ? text : std::string_view());
  const auto [whole, whole_tag] = f.op(json::object(), "");
  if (reply_tag != whole_tag) std::abort();
  if (!reply.empty()) {
    auto value = base::parse_json(reply, 64);
    if (!value || !value->is_object()) std::abort();
    if (value->contains("delta")) {
      const auto* since = base::arg_member(args, "since");
      if (since == nullptr || !since->is_string() || !f.sent.contains(since->get<std::string>())) std::abort();
      if (*since == tag && merge(held, *value) != json::parse(whole)) std::abort();
    }
  }
  // The same arguments naming the reply held are told the change alone.
  if (args.is_object()) {
    json named = args;
    named["since"] = whole_tag;
    f.change();
    const auto [changes, changes_tag] = f.op(named, whole_tag);
    const auto [after, after_tag] = f.op(json::object(), "");
    if (changes_tag != after_tag) std::abort();
    if (changes_tag != whole_tag) {
      auto value = base::parse_json(changes, 64);
      if (!value || !value->contains("delta")) std::abort();
      if (merge(json::parse(whole), *value) != json::parse(after)) std::abort();
    }
  }
  return 0;
}
