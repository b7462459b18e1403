// Start-up of the program: the process entry, the one-time set-up hook that
// opens the library and starts the background threads, and the router of the
// page's two commands.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "framework/app.h"

namespace vantrel::main {

// The process entry: prepares the environment, builds the application
// context on a thread with an 8 MiB stack, then runs the window until it is
// closed. Returns the process exit code (101 when start-up fails).
int app_main(int argc, char** argv);

// The set-up hook: chooses and creates the data root, opens and initialises
// the database, binds the bridge, builds the shared state and starts the
// background threads. Runs once, on the main thread, before any command.
Result<void> setup_app(framework::AppHandle& app);

// The command router: "vantrel", "read_media" and "read_media_link" (the
// checks of read_media, the bytes then fetched from the local-asset server);
// any other name is left to the window layer. Runs on a command worker.
std::optional<framework::Reply> invoke_handler(const framework::Invocation& invocation);

// The stack size of the start-up thread that builds the application context.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8388608;

}  // namespace vantrel::main
