// Environment switches. A flag counts as set when it exists, is not empty and
// does not begin with '0'.
#pragma once

namespace orvel {

namespace env {
// The value, or null when the variable is unset or empty.
const char* str(const char* name);
bool flag(const char* name);
} // namespace env

namespace flash {
// ORVEL_NO_FLASH turns both flags off, then ORVEL_FORCE_FLASH turns both on
// (force wins); with neither set the family's own choice stands.
void apply_env_overrides(bool& first, bool& second);
} // namespace flash

} // namespace orvel
