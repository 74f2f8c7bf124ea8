#include "script_image.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/escpos_table.h"
#include "common/trigger_file.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace script_image {

namespace tf = trigger_file;

namespace {
std::u16string wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

std::vector<std::pair<std::string, std::string>> files(const std::vector<Script> &scripts, const Extras &extras) {
  std::vector<tf::Trigger> triggers;
  std::vector<config_files::Block> blocks;
  std::vector<std::string> guids;
  auto next_id = [&] { return static_cast<uint16_t>(blocks.size() + 1); };
  for (const Script &script : scripts) {
    const uint16_t id = next_id();
    triggers.push_back(tf::text(id, wide(script.word), {tf::after_block(id)}));
    blocks.push_back({id, script.code, "", boDataKindScript});
    guids.push_back(script.guid);
  }
  for (const auto &[guid, content] : extras.data) {
    blocks.push_back({next_id(), content});
    guids.push_back(guid);
  }
  for (const auto &[name, text] : extras.events) {
    const uint16_t id = next_id();
    triggers.push_back(tf::with_kind(tkevent, id, wide(name), {tf::after_block(id)}));
    blocks.push_back({id, text});
    guids.push_back("");
  }
  for (const auto &[name, code] : extras.event_scripts) {
    const uint16_t id = next_id();
    triggers.push_back(tf::with_kind(tkevent, id, wide(name), {tf::after_block(id)}));
    blocks.push_back({id, code, "", boDataKindScript});
    guids.push_back("GUID-EVENT-" + name);
  }
  for (const auto &[guid, text] : extras.value_service) {
    blocks.push_back({next_id(), text, "", boDataKindVvm});
    guids.push_back(guid);
  }
  for (const auto &[description, text] : extras.products) {
    const uint16_t id = next_id();
    tf::Trigger trigger = tf::text(id, wide(description), {tf::after_block(id)});
    trigger.options = TRIG_OPT_PRODUCT;
    triggers.push_back(trigger);
    blocks.push_back({id, text});
    guids.push_back("");
  }
  // Blocks without a GUID come last, so that their records are missing
  // rather than empty.
  while (!guids.empty() && guids.back().empty()) guids.pop_back();
  std::vector<std::pair<std::string, std::string>> image = {{"/control.rfs", escpos::receipt_printer_table()},
                                                            {"/um_437", escpos::pc437_map_table()},
                                                            {"/trigger.rfs", tf::file(triggers)},
                                                            {"/data.rfs", config_files::data_file(blocks)},
                                                            {"/guids.rfs", config_files::guids_file(guids)}};
  if (!extras.params.empty()) image.emplace_back("/params.rfs", config_files::params_file(extras.params));
  if (extras.system) image.emplace_back("/system.rfs", config_files::system_file(*extras.system));
  return image;
}

void start_engine(enginehost::EngineHost &host, const std::vector<Script> &scripts, const Extras &extras) {
  std::filesystem::create_directories(host.data_dir() + "data");
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img",
                                     imagebuild::stored_config(imagebuild::build_image(files(scripts, extras)), 1)));
  host.start();
  ASSERT_TRUE(host.run_until_idle());
  ASSERT_TRUE(host.has_debug_line("scriptlet init ok"));
}

std::string global_field(enginehost::EngineHost &host, const char *root, const char *name) {
  const uint8_t *value = nullptr;
  host.slave().slave_get_lua_value_by_name(reinterpret_cast<const uint8_t *>(root),
                                           reinterpret_cast<const uint8_t *>(name), &value);
  return value ? reinterpret_cast<const char *>(value) : "<null>";
}

int global_number(enginehost::EngineHost &host, const char *root, const char *name) {
  const std::string text = global_field(host, root, name);
  return text == "<null>" ? 0 : std::stoi(text);
}

std::string receipt(const std::vector<std::string> &lines) {
  std::string r;
  for (const auto &l : lines) r += receipts::text_line(l);
  return r + receipts::partial_cut(0);
}

}  // namespace script_image
