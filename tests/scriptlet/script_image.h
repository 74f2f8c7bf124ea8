// A configuration image whose triggers run script blocks: a receipt line
// that holds a block's word runs that block after the line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/receipts.h"

namespace script_image {

struct Script {
  std::string word;  // the receipt line that runs it
  std::string code;
  std::string guid;  // empty: the block has no GUID record
};

// /control.rfs, the code page, /trigger.rfs, /data.rfs and /guids.rfs.
std::vector<std::pair<std::string, std::string>> files(const std::vector<Script> &scripts);

// A receipt of the given lines, cut.
std::string receipt(const std::vector<std::string> &lines);

}  // namespace script_image
