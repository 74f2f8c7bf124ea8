// A test that starts the host program for real in a sandbox of its own:
// the watchdog it starts checks soon and then waits long, so that it
// starts no second host while the test runs. Its engine's ports are on a
// loopback block of its own unless the test writes settings of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "engine_fixture.h"
#include "host/request_server.h"
#include "loopback_block.h"
#include "sandbox.h"

namespace hosttest {

class host_program_test : public ::testing::Test {
 protected:
  host_program_test() {
    setenv("TAVOLY_WATCHDOG_TIMING", "100,60000,60000", 1);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << own_block_ini();
    ensure_application();
  }

  // Starts a host and waits until it takes requests.
  pid_t start_host(const std::vector<std::string> &arguments = {}) {
    const pid_t pid = box_.start(host_program(), arguments);
    EXPECT_TRUE(eventually([] { return std::filesystem::exists(request_socket_path()); })) << box_.error_output(pid);
    return pid;
  }

  sandbox box_;
};

}  // namespace hosttest
