// A configuration image whose triggers run script blocks: a receipt line
// that holds a block's word runs that block after the line.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/config_files.h"
#include "common/receipts.h"
#include "enginehost/engine_host.h"

namespace script_image {

struct Script {
  std::string word;  // the receipt line that runs it
  std::string code;
  std::string guid;  // empty: the block has no GUID record
};

// What scripts look up or set off besides themselves.
struct Extras {
  std::vector<std::pair<std::string, std::string>> data;    // GUID, content: plain blocks scripts search
  std::vector<std::pair<std::string, std::string>> events;  // event name, the text its trigger prints
  std::vector<std::pair<std::string, std::string>> event_scripts;  // event name, the script its trigger runs
  std::vector<std::pair<std::string, std::string>> params;  // site parameters
  std::vector<std::pair<std::string, std::string>> value_service;  // GUID, parameter text: value-service blocks
  // Product triggers: a product description, the text its trigger prints
  // after the product's line (products need a layout in `system`).
  std::vector<std::pair<std::string, std::string>> products;
  std::optional<config_files::System> system;
};

// /control.rfs, the code page, /trigger.rfs, /data.rfs and /guids.rfs, and
// /params.rfs and /system.rfs when the extras ask for them. Block ids: the
// scripts from 1, then the data blocks, the events' blocks, the events'
// scripts, the value-service blocks and the products' blocks.
std::vector<std::pair<std::string, std::string>> files(const std::vector<Script> &scripts, const Extras &extras = {});

// A receipt of the given lines, cut.
std::string receipt(const std::vector<std::string> &lines);

// The loaded engine started on a configuration of these scripts (the
// configuration `extras` give), and idle.
void start_engine(enginehost::EngineHost &host, const std::vector<Script> &scripts, const Extras &extras = {});
// A field of a global table as the host reads it; "<null>" for none.
std::string global_field(enginehost::EngineHost &host, const char *root, const char *name);
// The same as a number; 0 for none.
int global_number(enginehost::EngineHost &host, const char *root, const char *name);

}  // namespace script_image
