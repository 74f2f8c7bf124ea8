#include "script_image.h"

#include "app/blocks/datablocks.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/trigger_file.h"

namespace script_image {

namespace tf = trigger_file;

std::vector<std::pair<std::string, std::string>> files(const std::vector<Script> &scripts) {
  std::vector<tf::Trigger> triggers;
  std::vector<config_files::Block> blocks;
  std::vector<std::string> guids;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const auto id = static_cast<uint16_t>(i + 1);
    triggers.push_back(tf::text(id, std::u16string(scripts[i].word.begin(), scripts[i].word.end()),
                                {tf::after_block(id)}));
    blocks.push_back({id, scripts[i].code, "", boDataKindScript});
    guids.push_back(scripts[i].guid);
  }
  // Blocks without a GUID come last, so that their records are missing
  // rather than empty.
  while (!guids.empty() && guids.back().empty()) guids.pop_back();
  return {{"/control.rfs", escpos::receipt_printer_table()},
          {"/um_437", escpos::pc437_map_table()},
          {"/trigger.rfs", tf::file(triggers)},
          {"/data.rfs", config_files::data_file(blocks)},
          {"/guids.rfs", config_files::guids_file(guids)}};
}

std::string receipt(const std::vector<std::string> &lines) {
  std::string r;
  for (const auto &l : lines) r += receipts::text_line(l);
  return r + receipts::partial_cut(0);
}

}  // namespace script_image
