// Upgrades over the site link: every 30 s the engine asks the site
// controller for its upgrade table; a configuration image or a host-program
// image that differs from the one in use is downloaded in 512-byte reads,
// checked and written into the data directory ("data/config.img", loaded by
// the application between receipts, or "data/upgrade.exe", run by the host).
#pragma once

#include <cstdint>

#include "bsp/xprint.h"

enum upgrade_type_t : uint8_t {
  UPGRADE_TYPE_FIRMWARE = 0,  // host-program image
  UPGRADE_TYPE_CONFIG = 1,
  UPGRADE_TYPE_EXTENSION = 2,
};

// data/config.img starts with this header; bits 0-30 are the version.
constexpr uint32_t UPGRADE_CONFIG_HEADER_SIZE = 4;
constexpr uint32_t UPGRADE_VERSION_MASK = 0x7FFFFFFF;

// Wire records, little-endian and packed.
constexpr uint32_t UPGRADE_TABLE_REQUEST_SIZE = 14;  // track, arch, product, compat, id[6]
constexpr uint32_t UPGRADE_TABLE_HEADER_SIZE = 5;    // track, entry count
constexpr uint32_t UPGRADE_TABLE_ENTRY_SIZE = 13;    // unique, type, version, length
constexpr uint8_t UPGRADE_ARCH = 2;
constexpr uint16_t UPGRADE_PRODUCT = 1;
constexpr uint8_t UPGRADE_COMPAT = 1;

constexpr uint32_t UPGRADE_TABLE_PERIOD_MS = 30000;
constexpr uint32_t UPGRADE_READ_SIZE = 512;
constexpr uint32_t UPGRADE_READ_TIMEOUT_MS = 2000;
// The largest host-program image taken; a larger one is refused before
// anything is allocated.
constexpr uint32_t UPGRADE_FIRMWARE_MAX_LENGTH = 64u * 1024 * 1024;
// The host's policy value that disables host-program upgrades.
constexpr uint8_t UPGRADE_POLICY_DISABLED = 2;
// The event raised when a host-program image has been written.
constexpr uint8_t UPGRADE_EVENT_FIRMWARE = 0;

// State idle, timers and counters 0; registers the upgrade-table handler
// and creates the directory "data".
void upgrade_init();
// Reads and checks the stored image whole (as a download is checked), and
// only when it is valid mounts it in place of the one in use, which is then
// freed; 0 then. An invalid file leaves the image in use (and its version)
// mounted, with an error line naming what is wrong: -1. Clears the
// new-image flag.
int upgrade_load();
// Asks for the table and steps a download; once a pass.
void upgrade_poll();
// A new config.img has been written and waits for the application to load it.
void upgrade_config_stored();
// Nonzero when a new image of `type` waits to be loaded; -1 for an unknown type.
int upgrade_new(upgrade_type_t type);
// For UPGRADE_TYPE_CONFIG: abandons a download and locks the application
// (through the hook below), 0; -1 for any other type.
int upgrade_kill(upgrade_type_t type);
void upgrade_force();
int upgrade_select(upgrade_type_t type);  // 0
// How upgrade_kill locks the application (the application sits above).
void upgrade_set_app_lock(void (*lock)());
// What the application checks in an image's files beyond the image's own
// check (the application sits above and logs why it refuses one): an image
// it refuses is invalid, whether downloaded or stored. Handed over at start.
using upgrade_image_check_f = bool (*)(const void *image, uint32_t len);
void upgrade_set_image_check(upgrade_image_check_f check);
// Where the module's errors are logged (the application's event log); none
// until one is handed over.
using upgrade_error_log_f = void (*)(const char *fmt, xprint_list args);
void upgrade_set_error_log(upgrade_error_log_f log);
uint32_t upgrade_config_version();
// The version of the downloaded image that waits to be loaded; 0 when none
// waits, or when the one that waits was not downloaded here.
uint32_t upgrade_stored_config_version();
// Frees the mounted image and any partial download (the engine stops).
void upgrade_cleanup();
