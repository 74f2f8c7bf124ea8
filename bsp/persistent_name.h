// The names a host keeps the engine's persistent values under. Each value is
// a file of its own in "var/" of the data directory, named by the value's
// name, so a name is refused when it is empty or holds any of & . / : < >
// or a backslash: no path, no folder above, nothing a file name of the
// host's could not carry. The host program and the engine's test host both
// apply this rule, so tests keep only what a terminal keeps.
#pragma once

#include <cstring>

constexpr char PERSISTENT_NAME_REFUSED[] = "&./:<>\\";

inline bool persistent_name_ok(const char *name) {
  return name != nullptr && name[0] != '\0' && std::strpbrk(name, PERSISTENT_NAME_REFUSED) == nullptr;
}
