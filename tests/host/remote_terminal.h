// The main window of a host whose engine runs on another machine: the
// test's fake engine on its own loopback block.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/mainform.h"
#include "host/sys_log.h"
#include "loopback_block.h"
#include "sandbox.h"

namespace hosttest {

// Writes the settings for the engine at "block" and "port" and starts the
// main window; the engine library named is loaded only if the settings
// ask for a local one.
inline std::unique_ptr<Tmain> start_remote_main(const sandbox &box, const std::string &block, int port, sys_log &log,
                                                const std::string &library = "none") {
  std::ofstream(box.ini_dir() / "TavolyNb.ini") << remote_engine_ini(block, port);
  auto main = std::make_unique<Tmain>(settings_paths::defaults(), library);
  main->set_sys_log(&log);
  main->initialise();
  return main;
}

}  // namespace hosttest
