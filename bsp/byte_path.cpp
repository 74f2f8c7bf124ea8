#include "bsp/byte_path.h"

#include <cstdlib>
#include <cstring>

namespace {
bool only_bytes = false;
}  // namespace

bool byte_path_only() { return only_bytes; }

void byte_path_set(bool only) { only_bytes = only; }

void byte_path_from_environment() {
  const char *value = std::getenv("TAVOLY_BYTE_PATH");
  only_bytes = value != nullptr && std::strcmp(value, "1") == 0;
}
