// Start-up and the command router (see app_main.h).
//
// The shared state is made once by setup_app on the main thread, before the
// main loop runs; every command arrives later through that loop, so the
// router always finds it. It is never freed: closing the window (or SIGTERM,
// SIGINT, SIGHUP, which close it) ends the main loop, end_program settles the
// database, and the process ends with _exit while background threads may
// still use the state.
#include "main/app_main.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "bridge/bridge_server.h"
#include "db/migrate.h"
#include "db/open.h"
#include "db/state.h"
#include "framework/app_context.h"
#include "framework/web_painting.h"
#include "hotfolder/hot_folder.h"
#include "main/command_layer.h"
#include "main/dispatch.h"
#include "platform/data_dirs.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "trust/rules.h"

namespace vantrel::main {

namespace {

struct Managed {
  db::AppState* state = nullptr;
  platform::AppHost* host = nullptr;
};
Managed g_managed;

// The framework's own refusal of a payload that does not fit the command.
framework::Reply invalid_args(std::string_view command, std::string_view key, std::string_view problem) {
  return framework::Reply::error("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                                 "`: " + std::string(problem));
}

// `held_tag`: the tag of the reply the page holds (invokeTagged; "" for none).
framework::Reply vantrel_command(const nlohmann::json& payload, std::string_view held_tag) {
  const auto op = payload.find("op");
  if (op == payload.end()) return invalid_args("vantrel", "op", "missing required key op");
  if (!op->is_string()) return invalid_args("vantrel", "op", "invalid type: expected a string");
  const auto args = payload.find("args");
  if (args == payload.end()) return invalid_args("vantrel", "args", "missing required key args");
  auto reply = dispatch_op(*g_managed.state, *g_managed.host, op->get_ref<const std::string&>(), *args, held_tag);
  if (!reply) return framework::Reply::error(reply.error().message());
  if (reply->held()) {
    // The page holds this very reply: nothing to send but its tag.
    framework::Reply unchanged = framework::Reply::json(std::string());
    unchanged.status = 204;
    unchanged.tag = reply->tag();
    return unchanged;
  }
  if (reply->holds_text()) {
    framework::Reply text = framework::Reply::json(reply->shared_text());
    text.tag = reply->tag();
    return text;
  }
  auto text = reply->json_text();
  if (!text) return framework::Reply::error(text.error().message());
  return framework::Reply::json(std::move(*text));
}

// The `path` member of a media command's payload, or the reply that refuses it.
std::expected<std::string_view, framework::Reply> path_arg(std::string_view command, const nlohmann::json& payload) {
  const auto path = payload.find("path");
  if (path == payload.end()) return std::unexpected(invalid_args(command, "path", "missing required key path"));
  if (!path->is_string()) return std::unexpected(invalid_args(command, "path", "invalid type: expected a string"));
  return std::string_view(path->get_ref<const std::string&>());
}

framework::Reply read_media_command(const nlohmann::json& payload) {
  auto path = path_arg("read_media", payload);
  if (!path) return std::move(path.error());
  auto bytes = read_media_task(*g_managed.state, *path);
  if (!bytes) return framework::Reply::error(bytes.error().message());
  return framework::Reply::bytes(std::string(bytes->begin(), bytes->end()));
}

// The checks of read_media without the read: the page then fetches the file
// from the local-asset server, far faster than a command reply carries bytes.
framework::Reply read_media_link_command(const nlohmann::json& payload) {
  auto path = path_arg("read_media_link", payload);
  if (!path) return std::move(path.error());
  auto link = read_media_link_task(*g_managed.state, *path);
  if (!link) return framework::Reply::error(link.error().message());
  g_managed.host->admit_local_file(link->path);
  auto text = base::dump_json(nlohmann::json{{"path", link->path.string()}, {"size", link->size}});
  if (!text) return framework::Reply::error(text.error().message());
  return framework::Reply::json(std::move(*text));
}

struct ContextThread {
  std::optional<framework::AppContext> context;
};

void* run_context_thread(void* data) {
  auto* out = static_cast<ContextThread*>(data);
  try {
    out->context = framework::build_app_context();
  } catch (...) {
    out->context.reset();
  }
  return nullptr;
}

// Any local process can open connections to the two loopback servers, and
// WebKit and GLib need descriptors of their own: take every descriptor the
// system grants instead of the often small default soft limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// How long the end waits for the operation under way to release the
// database. An operation that holds it longer is cut off; SQLite's journal
// then rolls its transaction back at the next start.
constexpr auto END_WAIT = std::chrono::seconds(20);

// After the main loop: ends the children (ffmpeg, lark-cli), so the
// operations waiting on them fail and roll back; waits for the operation
// under way to release the database; then, holding the lock for good so
// that no thread starts another, folds the write-ahead log back into the
// database and closes it.
void end_program() {
  platform::end_all_children();
  db::AppState* state = g_managed.state;
  if (state == nullptr) return;
  struct Ending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread: it may outlive this function when cut off.
  auto ending = std::make_shared<Ending>();
  std::thread([state, ending] {
    try {
      if (auto guard = db::lock_database(*state)) {
        sqlite3* conn = guard->conn();
        sqlite3_exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        // A statement still prepared elsewhere keeps it open (SQLITE_BUSY);
        // the checkpoint above has settled the file all the same.
        sqlite3_close(conn);
        // The guard is never released: the process ends holding the lock.
        static std::optional<db::DbGuard> held;
        held.emplace(std::move(*guard));
      }
    } catch (...) {
      // Ending anyway.
    }
    std::lock_guard lock(ending->mutex);
    ending->done = true;
    ending->cv.notify_all();
  }).detach();
  std::unique_lock lock(ending->mutex);
  if (!ending->cv.wait_for(lock, END_WAIT, [&] { return ending->done; })) {
    std::fprintf(stderr, "vantrel: the operation under way did not end in time; it is rolled back at the next start\n");
  }
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && flag == argv[i]) return true;
  }
  return false;
}

}  // namespace

std::optional<framework::Reply> invoke_handler(const framework::Invocation& invocation) {
  if (invocation.command != "vantrel" && invocation.command != "read_media" &&
      invocation.command != "read_media_link") {
    return std::nullopt;
  }
  if (g_managed.state == nullptr) return framework::Reply::error("state not managed");
  auto payload = base::parse_json(invocation.body);
  if (!payload || !payload->is_object()) {
    return invalid_args(invocation.command, "payload", payload ? "expected an object" : payload.error().message());
  }
  if (invocation.command == "vantrel") return vantrel_command(*payload, invocation.known_tag.value_or(""));
  if (invocation.command == "read_media_link") return read_media_link_command(*payload);
  return read_media_command(*payload);
}

Result<void> setup_app(framework::AppHandle& app) {
#ifdef VANTREL_TEST_BUILD
  // A test window may trust the signing key of the loopback control plane
  // stand-in (never one named like the release key).
  if (const char* setting = std::getenv("VANTREL_TEST_RULES_KEY"); setting != nullptr) {
    auto key = trust::parse_test_rules_key(setting);
    if (!key) return fail("VANTREL_TEST_RULES_KEY must be <keyId>:<Ed25519 public key in Base64>");
    trust::set_rules_key_for_testing(std::move(*key));
  }
#endif
  auto root = platform::data_root(app.context().identifier);
  if (!root) return fail(root.error());
  if (auto made = db::create_private_dir(*root); !made) return fail(made.error());
  auto connection = db::open_database(*root / db::DATABASE_FILE_NAME);
  if (!connection) return fail(connection.error());
  if (auto ready = db::init_database(connection->get(), *root / "media"); !ready) return fail(ready.error());

  auto listener = bridge::bind_bridge_listener();
  if (!listener) return fail(listener.error());
  const std::uint16_t bridge_port = listener->port();

  auto exe = platform::executable_path();
  if (!exe) return fail(exe.error());
  const std::filesystem::path ffmpeg_path = exe->parent_path() / "ffmpeg";

  // Lives as long as the process (see the file comment).
  auto* state = new db::AppState{ffmpeg_path, db::Database(std::move(*connection)), bridge_port};
  g_managed.state = state;
  g_managed.host = &app.host();

  bridge::spawn_bridge_thread(*listener, *state);
  hotfolder::spawn_hot_folder_poller(*state);
  return {};
}

int app_main(int argc, char** argv) {
#ifndef VANTREL_TEST_BUILD
  // WebDriver automation exists only in test builds: a release program asked
  // for it refuses rather than open a window no driver can reach.
  if (has_flag(argc, argv, "--automation")) {
    std::fprintf(stderr, "vantrel: --automation is available only in a test build\n");
    return 2;
  }
#endif
  raise_descriptor_limit();
  if (auto cleared = platform::remove_proxy_env_vars(); !cleared) {
    std::fprintf(stderr, "%s\n", cleared.error().message().c_str());
    return 101;
  }
  // Before the first thread, as it may change the environment.
  framework::choose_web_painting();

  ContextThread built;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, run_context_thread, &built);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!built.context) {
    std::fprintf(stderr, "building the generated application context failed\n");
    return 101;
  }

  framework::AppOptions options;
  options.automation = has_flag(argc, argv, "--automation");
  auto ran = framework::run_app(*built.context, framework::web_asset_table(), setup_app, invoke_handler, options);
  if (!ran) {
    std::fprintf(stderr, "Vantrel startup: %s\n", ran.error().message().c_str());
    return 101;
  }
  end_program();
  return 0;
}

}  // namespace vantrel::main
