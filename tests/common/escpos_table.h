// Fixture control tables and code-page tables: the command set of a common
// 80 mm ESC/POS thermal receipt printer as a readable table, packed into the
// /control.rfs form, and small map and character tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/printer/ctrl.h"

namespace escpos {

using Bytes = std::vector<uint8_t>;

struct Command {
  std::string name;
  uint8_t action;
  uint8_t flags;  // CTRL_HAS_STATUS is added when `status` is given
  uint8_t method;
  uint16_t extra;
  Bytes code;
  Bytes replacement = {};
  std::optional<ctrlstatrec> status = std::nullopt;
  uint8_t mask = 0;  // sc1moreonmask only
  uint8_t test = 0;
};

// One packed record, and records back to back with no end marker of their own.
std::string pack(const Command &c);
std::string pack(const std::vector<Command> &commands);

const std::vector<Command> &receipt_printer_commands();
std::string receipt_printer_table();  // the packed /control.rfs bytes

inline std::string text(const Bytes &b) { return {b.begin(), b.end()}; }

// A map table (/um_...): printer codes start..start+entries-1 to Unicode.
std::string map_table(uint16_t region, uint16_t page, uint16_t start, uint16_t flags,
                      const std::vector<uint16_t> &entries);
// A character table (/uc_...): Unicode start..start+entries-1 to entry pairs.
struct CharEntry {
  uint8_t first;  // page, region or first byte, as `format` says
  uint8_t second;
};
std::string char_table(uint16_t start, uint8_t format, const std::vector<CharEntry> &entries);

// Code page 0 (PC437) with é at 0x82, both ways.
std::string pc437_map_table();
std::string pc437_char_table();

}  // namespace escpos
