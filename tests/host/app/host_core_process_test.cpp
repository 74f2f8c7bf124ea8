// The host program started for real: SIGTERM, SIGINT and SIGHUP as an
// orderly end, an engine library without an export at start-up, and a text
// sent by another program.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "engine_fixture.h"
#include "host_program_test.h"
#include "host/platform/named_event.h"
#include "host/app/request_server.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::wait_exit;
using hosttest::wait_gone;
using namespace std::chrono_literals;

class HostCore : public hosttest::host_program_test {};

class HostStopSignal : public HostCore, public ::testing::WithParamInterface<int> {};

TEST_P(HostStopSignal, EndsTheHostInOrderAndStopsItsWatchdog) {
  const pid_t host = start_host();
  ASSERT_TRUE(eventually([this] { return !box_.processes("tavolyhestrel").empty(); }));
  const pid_t watchdog = box_.processes("tavolyhestrel").at(0);
  // A watchdog that does not listen yet cannot be told.
  ASSERT_TRUE(eventually([] { return fs::exists(platform::named_event_path("Global\\TavolyHestrelStop")); }));
  ASSERT_EQ(kill(host, GetParam()), 0);
  // Status 0 is the orderly end's; a signal's default end leaves none.
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  EXPECT_TRUE(wait_gone(watchdog)) << box_.error_output(watchdog) << " hosts now: "
                                        << box_.processes("tavolynb").size();
}

INSTANTIATE_TEST_SUITE_P(Signals, HostStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });

TEST_F(HostCore, EngineWithoutAnExportStopsStartUpWithItsMessage) {
  const fs::path folder = fs::path(PARTIAL_SLAVE_LIBRARY).parent_path();
  const pid_t host = box_.start(hosttest::host_program(), {"-L=" + folder.string()});
  EXPECT_EQ(wait_exit(host), EXIT_FAILURE);
  const std::string errors = box_.error_output(host);
  EXPECT_NE(errors.find("Tavoly Interface program can not run for this user : "), std::string::npos) << errors;
  EXPECT_NE(errors.find("slave_process_event"), std::string::npos) << errors;
}

TEST_F(HostCore, TextFromAnotherProgramIsShownUpToItsEnd) {
  const pid_t host = start_host();
  const char16_t text[] = u"Hello from POS\0rest";
  const QByteArray payload(reinterpret_cast<const char *>(text), sizeof text - sizeof(char16_t));
  EXPECT_EQ(send_host_request(request_socket_path(), kShowText, payload), 2006u) << box_.error_output(host);
  EXPECT_TRUE(eventually([&] { return box_.error_output(host).find("Hello from POS") != std::string::npos; }))
      << box_.error_output(host);
  EXPECT_EQ(box_.error_output(host).find("rest"), std::string::npos);
  EXPECT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), 1u);
}

TEST_F(HostCore, RealEngineRunsInTheProgramAndItsDebugLinesReachLogTxt) {
  const fs::path folder = fs::path(REAL_SLAVE_LIBRARY).parent_path();
  const pid_t host = start_host({"DEBUG", "-L=" + folder.string()});
  const fs::path log = box_.data_dir() / "log.txt";
  EXPECT_TRUE(eventually([&] { return hosttest::read_file(log).find("\r\n") != std::string::npos; }))
      << box_.error_output(host);
  ASSERT_EQ(kill(host, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host), 0) << box_.error_output(host);
  EXPECT_FALSE(fs::exists(fs::current_path() / "log.txt"));
}

}  // namespace
