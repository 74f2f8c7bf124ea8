// The host program's journal on its standard error output, with the host
// started for real: the stop requests are logged before it ends.
#include <gtest/gtest.h>

#include <csignal>

#include "engine_fixture.h"
#include "host/request_server.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::eventually;
using hosttest::wait_exit;
using namespace std::chrono_literals;

class HostJournal : public ::testing::Test {
 protected:
  HostJournal() {
    setenv("TAVOLY_WATCHDOG_TIMING", "100,60000,60000", 1);
    hosttest::ensure_application();
  }

  // Starts a host and waits until it takes requests.
  pid_t start_host(const std::vector<std::string> &arguments = {}) {
    const pid_t pid = box_.start(hosttest::host_program(), arguments);
    EXPECT_TRUE(eventually([] { return fs::exists(request_socket_path()); }, 30s)) << box_.error_output(pid);
    return pid;
  }

  hosttest::sandbox box_;
};

// Ctrl-C, SIGTERM and "tavolynb /shutdown" from another shell each leave
// their line in the journal, after the host's first one, and the host ends
// in order.
struct stop_request {
  const char *name;
  int signal;  // 0: the /shutdown word
  const char *line;
};

void PrintTo(const stop_request &request, std::ostream *out) { *out << request.name; }

class HostStopRequest : public HostJournal, public ::testing::WithParamInterface<stop_request> {};

TEST_P(HostStopRequest, IsLoggedBeforeTheHostEnds) {
  const pid_t host = start_host();
  if (GetParam().signal != 0) {
    ASSERT_EQ(kill(host, GetParam().signal), 0);
  } else {
    const pid_t stopper = box_.start(hosttest::host_program(), {"/shutdown"});
    EXPECT_EQ(wait_exit(stopper, 30s), 0) << box_.error_output(stopper);
  }
  EXPECT_EQ(wait_exit(host, 30s), 0) << box_.error_output(host);
  const std::string journal = box_.error_output(host);
  const std::size_t started = journal.find("Info: System Started\n");
  const std::size_t stop = journal.find(std::string(GetParam().line) + "\n");
  EXPECT_NE(started, std::string::npos) << journal;
  EXPECT_NE(stop, std::string::npos) << journal;
  EXPECT_LT(started, stop) << journal;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostStopRequest,
    ::testing::Values(stop_request{"CtrlC", SIGINT, "Info: Stop requested: SIGINT"},
                      stop_request{"Sigterm", SIGTERM, "Info: Stop requested: SIGTERM"},
                      stop_request{"ShutdownWord", 0,
                                   "Info: Stop requested by another program (tavolynb /shutdown or -force)"}),
    [](const ::testing::TestParamInfo<stop_request> &request) { return std::string(request.param.name); });

}  // namespace
