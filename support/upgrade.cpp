#include "support/upgrade.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bsp/byteorder.h"
#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/romfs.h"
#include "bsp/slavemain.h"

namespace {

enum upgrade_state_t : uint8_t {
  S_IDLE = 0,
  S_START = 1,
  S_READ = 2,
  S_READ_WAIT = 3,
  S_WRITE = 4,
  S_WRITE_WAIT = 5,
  S_CHECK = 6,
  S_KILL_CFG = 7,
};

constexpr uint64_t CONFIG_FILE_MAX = UPGRADE_CONFIG_HEADER_SIZE + uint64_t{ROMFS_MAX_LENGTH};

upgrade_state_t state;
uint8_t config_new;
uint8_t new_firmware;  // set by nothing yet: host-program images come with the download
uint8_t *config_f_ptr;
uint32_t config_ver;
char cfgname[SLAVE_PATH_MAX];
char upgname[SLAVE_PATH_MAX];

void release_config() {
  romfs_unmount();
  heap_free(config_f_ptr, HEAP_TAG);
  config_f_ptr = nullptr;
  config_ver = 0;
}

// Reads the stored file into a fresh heap block and mounts it; the block is
// kept only when it holds a valid image.
bool read_and_mount(FILE *f, uint64_t size) {
  uint8_t header[UPGRADE_CONFIG_HEADER_SIZE];
  if (size <= UPGRADE_CONFIG_HEADER_SIZE || size > CONFIG_FILE_MAX) return false;
  if (std::fread(header, 1, sizeof header, f) != sizeof header) return false;
  auto len = static_cast<uint32_t>(size - UPGRADE_CONFIG_HEADER_SIZE);
  auto *image = static_cast<uint8_t *>(heap_alloc(len, HEAP_TAG));
  if (!image) return false;
  if (std::fread(image, 1, len, f) != len || !romfs_is_valid(image, len) || romfs_mount(image, len) != 0) {
    heap_free(image, HEAP_TAG);
    return false;
  }
  config_f_ptr = image;
  config_ver = get_le32(header);
  return true;
}

}  // namespace

void upgrade_init() {
  state = S_IDLE;
  config_new = 0;
  new_firmware = 0;
  slave_expanddataname("data/config.img", cfgname, sizeof cfgname);
  slave_expanddataname("data/upgrade.exe", upgname, sizeof upgname);
  char dir[SLAVE_PATH_MAX];
  if (slave_expanddataname("data", dir, sizeof dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  // The upgrade-table handler is registered with the site link's download.
}

void upgrade_load() {
  release_config();
  config_new = 0;
  std::error_code ec;
  uint64_t size = cfgname[0] ? std::filesystem::file_size(cfgname, ec) : 0;
  FILE *f = ec || size == 0 ? nullptr : std::fopen(cfgname, "rb");
  if (!f) {
    debug_write(0, "upgrade.c: can not read config file\n");
    return;
  }
  debug_write(0, "Config %s len=%ld\r\n", cfgname, size);
  if (read_and_mount(f, size))
    debug_write(0, "upgrade.c(info): configuration block is valid (version=%08lx)\r\n", upgrade_config_version());
  else
    debug_write(0, "upgrade.c(error): configuration block in not valid\r\n");
  std::fclose(f);
}

int upgrade_new(upgrade_type_t type) {
  switch (type) {
    case UPGRADE_TYPE_CONFIG: return config_new;
    case UPGRADE_TYPE_FIRMWARE: return new_firmware;
    case UPGRADE_TYPE_EXTENSION: return 0;
    default: return -1;
  }
}

uint32_t upgrade_config_version() { return config_ver & UPGRADE_VERSION_MASK; }

void upgrade_cleanup() { release_config(); }

// The upgrade table is asked for over the site link; until it exists nothing is downloaded.
void upgrade_poll() {}

void upgrade_config_stored() { config_new = 1; }
