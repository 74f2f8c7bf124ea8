#include "bsp/npersist.h"

#include <filesystem>

#include "bsp/slavemain.h"

void npersist_init() {
  char dir[SLAVE_PATH_MAX];
  if (!slave_expanddataname("persist/", dir, sizeof dir)) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}
