// A system prompter that takes every prompt and never shows or answers it:
// the keyring daemon on the same session bus then waits for ever on an
// unlock, as it does when the desktop's prompt never returns.
//
//   stuck_prompter <log file>
//
// Owns the prompter's bus name, accepts each BeginPrompting (one line
// "begin" in the log file per prompt) and then never calls the daemon back.
// Prints "ready" on standard output once the name is owned.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* INTROSPECTION = R"(
<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg name="callback" type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg name="callback" type="o" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="in"/>
      <arg name="exchange" type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg name="callback" type="o" direction="in"/></method>
  </interface>
</node>)";

std::string g_log_path;

void note(const char* line) {
  if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "BeginPrompting") == 0) note("begin");
  if (g_strcmp0(method, "StopPrompting") == 0) note("stop");
  // Every call is accepted; the prompt itself never becomes ready.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable VTABLE = {on_method, nullptr, nullptr, {}};

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, "/org/gnome/keyring/Prompter", info->interfaces[0], &VTABLE,
                                        nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "stuck_prompter: %s\n", error->message);
    std::exit(1);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "stuck_prompter: could not own %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stuck_prompter <log file>\n");
    return 2;
  }
  g_log_path = argv[1];
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.gnome.keyring.SystemPrompter", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                 on_name, on_name_lost, info, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
