// An engine with a configuration image of triggers, blocks and system
// settings, fed host messages by kind; what it sends back is read by kind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/in_process_engine.h"
#include "bsp/byteorder.h"
#include "bsp/slave_if.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/trigger_file.h"
#include "enginehost/engine_host.h"
#include "enginehost/files.h"
#include "imagebuild/imagebuild.h"

namespace host_messages {

constexpr uint32_t ENGINE_ID = 7;
constexpr uint32_t CONFIG_NUMBER = 4321;
inline const std::string MARKER = "`Z8`";

struct EngineSetup {
  std::vector<trigger_file::Trigger> triggers;
  std::vector<config_files::Block> blocks;
  std::vector<std::string> guids;
  config_files::System system;
  slaveparam_t params{};
};

inline std::string configid_file(uint32_t n) {
  std::string out(4, '\0');
  put_le32(reinterpret_cast<uint8_t *>(out.data()), n);
  return out;
}

// UCS-2 little-endian bytes of a window title.
inline std::string title_bytes(const std::string &title) {
  std::string out;
  for (char c : title) out += std::string{c, '\0'};
  return out;
}

// The configuration image of the setup, stored where the engine of that
// data directory loads it at its start.
inline bool write_image(const std::string &data_dir, const EngineSetup &s) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/control.rfs", escpos::receipt_printer_table()},
      {"/um_437", escpos::pc437_map_table()},
      {"/system.rfs", config_files::system_file(s.system)},
      {"/configid.rfs", configid_file(CONFIG_NUMBER)},
      {"/trigger.rfs", trigger_file::file(s.triggers)},
      {"/data.rfs", config_files::data_file(s.blocks)},
      {"/guids.rfs", config_files::guids_file(s.guids)},
  };
  std::filesystem::create_directories(data_dir + "data");
  return enginehost::write_file(data_dir + "data/config.img",
                                imagebuild::stored_config(imagebuild::build_image(files), 1));
}

class HostMessages : public ::testing::Test {
 protected:
  // `linked`: drive the engine linked into the test, so that the test can
  // call its modules the way the scripts do.
  void start(const EngineSetup &s, bool linked = false) {
    enginehost::Options options;
    options.pos_id = ENGINE_ID;
    host_ = std::make_unique<enginehost::EngineHost>(options);
    if (linked) {
      host_->use_exports(linked_exports());
    }
    ASSERT_TRUE(write_image(host_->data_dir(), s));
    host_->start(s.params);
    ASSERT_TRUE(host_->run_until_idle());
    host_->output(1).clear();
  }

  // One message; with `settle` the engine then runs until it is quiet.
  void send(int kind, const std::string &bytes, bool settle = true) {
    host_->slave().slave_pos_send(static_cast<uint16_t>(kind), reinterpret_cast<const uint8_t *>(bytes.data()),
                                  static_cast<uint16_t>(bytes.size()));
    if (settle) {
      EXPECT_TRUE(host_->run_until_idle(500));
    }
  }

  // What the engine sent under `kind` since the last forget(), in order.
  std::vector<std::string> take(int kind) const {
    std::vector<std::string> out;
    for (size_t i = seen_; i < host_->posmsgs().size(); ++i)
      if (host_->posmsgs()[i].kind == kind) out.push_back(host_->posmsgs()[i].bytes);
    return out;
  }
  void forget() { seen_ = host_->posmsgs().size(); }

  // What reached the printer since the last call.
  std::string printed() {
    std::string out = host_->output(1);
    host_->output(1).clear();
    return out;
  }

  std::unique_ptr<enginehost::EngineHost> host_;
  size_t seen_ = 0;
};

}  // namespace host_messages
