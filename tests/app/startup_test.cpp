// Start-up and the order of one service pass, as the host sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"

namespace {

TEST(Startup, OneServicePassRunsEveryStepInOrder) {
  enginehost::EngineHost host;
  host.start();
  size_t before = host.track_markers().size();
  host.service();
  std::vector<std::string> pass(host.track_markers().begin() + static_cast<long>(before), host.track_markers().end());
  EXPECT_EQ(pass, (std::vector<std::string>{
                      "net poll",          "ipoe poll",          "mcast poll",          "stream poll",
                      "app poll",          "app: blob poll",     "app: bypass poll",    "app: command poll",
                      "app: properties poll", "app: service poll", "app: state poll",   "app: stream poll",
                      "app: upgrade poll", "app: support poll",  "app: pp poll",        "app: vvm poll",
                      // The filter's first call resets it and starts reading.
                      "app: devmgr poll",  "app: filter poll",   "Filter State=19",     "Filter State=0",
                      "app: scriptlet poll", "app: poll done",
                      "stream poll",       "poll end"}));
}

TEST(Startup, OpensTheSiteLinkPort) {
  enginehost::EngineHost host;
  host.start();
  const auto &ports = host.opened_ports();
  EXPECT_NE(std::find(ports.begin(), ports.end(), 22271), ports.end());
}

}  // namespace
