// Configuration files of the image built from readable descriptions:
// data blocks, their GUIDs and the site parameters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace config_files {

struct Block {
  uint16_t id;
  std::string content;
  std::string description;
  uint8_t flags = 0;
  uint32_t tag = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
};

// /data.rfs: the blocks in order, then an end record.
std::string data_file(const std::vector<Block> &blocks);
// /guids.rfs: the GUID of block 1, block 2, ... then an end record.
std::string guids_file(const std::vector<std::string> &guids);
// /params.rfs: name and value pairs, then an empty name.
std::string params_file(const std::vector<std::pair<std::string, std::string>> &params);

// /system.rfs: the packed system record with the settings the receipt road
// reads; every other field 0.
struct System {
  uint8_t line_term = 0x0A;
  uint16_t time_trig = 512;
  uint16_t parse_opts = 0;
  uint8_t headgap = 3;
  uint8_t teargap = 6;
  uint8_t smartcut_min = 10;
  char decimal = '.';
  char thou = ',';
  std::u16string desc_field = u"d";
  std::u16string amount_field = u"a";
  std::u16string quantity_field = u"q";
  std::u16string product_layout;
  std::string scanner_prefix;       // up to 10 bytes, kept as given
  std::u16string scanner_formats;   // pattern list
  std::u16string activewindowexp;   // pattern list for the focus window
};
std::string system_file(const System &s);

}  // namespace config_files
