// Upgrades: the stored configuration image, loaded and mounted at start and
// whenever a new one has been written.
#pragma once

#include <cstdint>

enum upgrade_type_t : uint8_t {
  UPGRADE_TYPE_FIRMWARE = 0,  // host-program image
  UPGRADE_TYPE_CONFIG = 1,
  UPGRADE_TYPE_EXTENSION = 2,
};

// data/config.img starts with this header; bits 0-30 are the version.
constexpr uint32_t UPGRADE_CONFIG_HEADER_SIZE = 4;
constexpr uint32_t UPGRADE_VERSION_MASK = 0x7FFFFFFF;

void upgrade_init();
// Unmounts and frees the image in use, then reads, checks and mounts the
// stored one. Without a valid image nothing is mounted and the version is 0.
void upgrade_load();
void upgrade_poll();
// A new config.img has been written and waits for the application to load it.
void upgrade_config_stored();
// Nonzero when a new image of `type` waits to be loaded; -1 for an unknown type.
int upgrade_new(upgrade_type_t type);
uint32_t upgrade_config_version();
void upgrade_cleanup();
