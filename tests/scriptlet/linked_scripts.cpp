#include "linked_scripts.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/logger.h"
#include "common/in_process_engine.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"
#include "scriptlet/scriptlet.h"
#include "support/blob.h"
#include "support/upgrade.h"

namespace linked_scripts {

enginehost::EngineHost &engine() {
  auto &host = in_process_engine();
  host.use_exports(linked_exports());  // the host's steps run the engine of this program
  return host;
}

void store_image(const std::vector<std::pair<std::string, std::string>> &files, uint32_t version) {
  auto &host = engine();
  const std::string image = imagebuild::build_image(files);
  ASSERT_TRUE(enginehost::write_file(host.data_dir() + "data/config.img", imagebuild::stored_config(image, version)));
  upgrade_config_stored();
  // Applied between receipts, once the engine has settled.
  char applied[80];
  std::snprintf(applied, sizeof applied, "upgrade.c(info): configuration block is valid (version=%08x)", version);
  for (int waited = 0; !host.has_debug_line(applied) && waited < 20000; waited += 100) host.run_for(100);
  ASSERT_TRUE(host.has_debug_line(applied));
}

std::string print(const std::string &job) {
  auto &host = engine();
  host.output(1).clear();
  host.feed(0, job);
  EXPECT_TRUE(host.run_until_idle());
  return host.output(1);
}

int run(const std::string &code, uint16_t block_id) {
  return scriptlet_execute(u8(code.c_str()), static_cast<uint16_t>(code.size()), block_id);
}

void script(const std::string &code, uint16_t block_id) { ASSERT_EQ(run(code, block_id), 0) << code; }

std::string field(const char *root, const char *name) {
  const uint8_t *value = nullptr;
  engine().slave().slave_get_lua_value_by_name(u8(root), u8(name), &value);
  return value ? reinterpret_cast<const char *>(value) : "<null>";
}

std::string results(const std::string &expression, uint16_t block_id) {
  const std::string code = "local r = {n = 0} local function keep(...) r.n = select('#', ...) for i = 1, r.n do "
                           "r[i] = tostring((select(i, ...))) end end keep(" + expression + ") "
                           "out = {text = table.concat(r, '|', 1, r.n)}";
  EXPECT_EQ(run(code, block_id), 0) << expression;
  return field("out", "text");
}

size_t debug_mark() { return engine().debug_lines().size(); }

std::vector<std::string> debug_since(size_t mark, const std::string &part) {
  std::vector<std::string> found;
  const auto &lines = engine().debug_lines();
  for (size_t i = mark; i < lines.size(); ++i)
    if (lines[i].find(part) != std::string::npos) found.push_back(lines[i]);
  return found;
}

std::vector<std::pair<int, std::string>> log_records() {
  std::vector<std::pair<int, std::string>> records;
  const uint8_t *p = blob_data();
  for (size_t at = 0; at + LOGGER_ENTRY_HEADER_SIZE <= blob_used();) {
    const size_t length = p[at + 5] | p[at + 6] << 8;
    records.emplace_back(p[at], std::string(reinterpret_cast<const char *>(p + at + LOGGER_ENTRY_HEADER_SIZE), length));
    at += LOGGER_ENTRY_HEADER_SIZE + length;
  }
  return records;
}

}  // namespace linked_scripts
