// Removal of the proxy variables at start.
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vantrel::platform {

Result<void> remove_proxy_env_vars() {
  for (const char* name : PROXY_ENV_VARS) {
    if (unsetenv(name) != 0) {
      return fail(AppError(std::strerror(errno)).context(std::string("Cannot remove ") + name));
    }
  }
  return {};
}

}  // namespace vantrel::platform
