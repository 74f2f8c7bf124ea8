#include "bsp/registry.h"

#include <filesystem>

#include "bsp/slavemain.h"

void registry_init() {
  char regdir[SLAVE_PATH_MAX];
  if (!slave_expanddataname("registry/", regdir, sizeof regdir)) return;
  std::error_code ec;
  std::filesystem::create_directories(regdir, ec);
}

// Nothing is cached yet.
int registry_delete() { return 0; }
