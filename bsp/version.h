// The engine's own version records: what it registers with the site
// controller and shows in state reports and to scripts.
#pragma once

#include <cstdint>

struct version_hardare_t {
  uint8_t arch;
  uint16_t product;
  uint8_t compat;
};

struct version_software_t {
  uint8_t major;
  uint8_t minor;
  uint16_t patch;
};

constexpr version_hardare_t ver_hardware = {2, 1, 0};
constexpr version_software_t ver_software = {5, 0, 5};
