// Rules for file names that have to survive a trip to Windows.
#pragma once

#include <string_view>

namespace vantrel::base {

// True when Windows takes the file name (one path part, UTF-8) for a device:
// its part before the first dot, without trailing White_Space and upper-cased,
// is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed by 1 to 9,
// "¹", "²" or "³". Invalid UTF-8 is no device name.
bool is_reserved_device_name(std::string_view name);

}  // namespace vantrel::base
