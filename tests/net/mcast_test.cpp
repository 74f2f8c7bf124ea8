// The multicast transport of an engine linked into the test: datagrams from
// any port but the site link's reach it over real loopback UDP, are logged
// and dropped, and leave the site link as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "linked_engine.h"
#include "net/ipoe.h"
#include "net/mcast.h"
#include "net/net.h"

namespace {

using namespace sitepeer;

constexpr uint16_t TEST_TYPE = 0x6001;  // a type only these tests send and handle
constexpr uint16_t OTHER_PORT = 12345;  // where remote units send from

std::vector<std::string> handled;

void record_handled(net_type_t, void *payload, uint32_t len) {
  handled.emplace_back(payload ? static_cast<const char *>(payload) : "", len);
}

size_t count_lines(const enginehost::EngineHost &host, const std::string &prefix) {
  const auto &lines = host.debug_lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

class Multicast : public ::testing::Test {
 protected:
  void SetUp() override {
    handled.clear();
    net_register_handler(TEST_TYPE, record_handled);
  }
  LinkedEngine e{[] {
    enginehost::Options o;
    o.pos_id = 7;
    return o;
  }()};
};

TEST_F(Multicast, StartsNamedAfterTheEngineAndOpensNoPort) {
  EXPECT_STREQ(mcast_address(), "SLAVE7");
  EXPECT_TRUE(e.host().has_debug_line("mcast addr set"));
  EXPECT_EQ(e.host().opened_ports(), std::vector<uint16_t>{SITE_LINK_PORT});
}

// Whatever the datagram holds, even a well-formed link message, it is one
// debug line and nothing else; the link goes on as before.
TEST_F(Multicast, DatagramFromAnotherPortIsLoggedOnceAndChangesNothing) {
  e.bring_up();
  e.ack_all();
  e.run(100);
  ASSERT_EQ(e.host().slave().slave_net_active(), 1);
  size_t sent_before = e.host().datagrams().size();
  uint32_t server = enginehost::loopback_address(e.addresses().server);

  Peer remote(e.addresses().server, OTHER_PORT);
  const std::vector<std::string> datagrams = {
      reliable(1, TEST_TYPE, "not for the link"),
      ping(),
      std::string("SLAVE7\0POS7\0", 12) + std::string("\0\0\0\0\x01\0\x01\0\0\0\0\0x", 13),
      std::string(600, '\xff'),
      std::string(),
  };
  for (const std::string &d : datagrams) {
    size_t lines_before = count_lines(e.host(), "mcast.c: ");
    remote.send_to(e.addresses().engine, d);
    e.run(100);
    ASSERT_EQ(count_lines(e.host(), "mcast.c: "), lines_before + 1) << d.size() << " bytes";
    EXPECT_TRUE(e.host().has_debug_line("mcast.c: 0 22271 SLAVE7 rx"));
  }
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(remote.receive().empty()) << "nothing answers a remote unit";
  const auto &all = e.host().datagrams();
  for (size_t i = sent_before; i < all.size(); ++i)  // the link's own pings only
    EXPECT_TRUE(all[i].toport == SITE_LINK_PORT && all[i].addr == server && is_ping(all[i].bytes));
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);

  // One for another local port: dropped the same way.
  e.host().slave().slave_net_rx(OTHER_PORT, 4000, server, "x", 1);
  EXPECT_EQ(e.host().debug_lines().back(), "mcast.c: 0 4000 SLAVE7 rx");
  EXPECT_EQ(mcast_rx_packet_cb("x", 1, OTHER_PORT, 4000), -1);

  // The site link still serves its server.
  e.to_engine(reliable(40, TEST_TYPE, "after"));
  e.run(100);
  EXPECT_EQ(handled, std::vector<std::string>{"after"});
}

// Random and cut-up packets, each in a buffer of exactly its size (the ASan
// tree reports any read past it); the engine goes on serving the link.
TEST_F(Multicast, RandomDatagramsAreDroppedAndTheLinkGoesOn) {
  e.bring_up();
  e.ack_all();
  const std::string packet = std::string("SLAVE7\0POS7\0", 12) + std::string("\0\0\0\0\x01\0\x03\0\0\0\0\0abc", 15);
  std::mt19937 rng(1234);
  uint32_t server = enginehost::loopback_address(e.addresses().server);
  for (int i = 0; i < 2000; ++i) {
    std::string d;
    if (i % 2) {
      d = packet.substr(0, rng() % (packet.size() + 1));
      for (int flips = 0; flips < 3 && !d.empty(); ++flips) d[rng() % d.size()] = static_cast<char>(rng());
    } else {
      d.resize(rng() % (MCAST_PACKET_MAX + 2));
      for (char &c : d) c = static_cast<char>(rng());
    }
    std::unique_ptr<char[]> exact(new char[d.size()]);  // never null, even when empty
    std::copy(d.begin(), d.end(), exact.get());
    uint16_t from = static_cast<uint16_t>(rng() % 2 ? OTHER_PORT : rng());
    if (from == SITE_LINK_PORT) from = OTHER_PORT;
    e.host().slave().slave_net_rx(from, SITE_LINK_PORT, server, exact.get(), static_cast<uint16_t>(d.size()));
  }
  EXPECT_EQ(count_lines(e.host(), "mcast.c: "), 2000u);
  e.to_engine(reliable(40, TEST_TYPE, "after"));
  e.run(100);
  EXPECT_EQ(handled, std::vector<std::string>{"after"});
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
}

TEST_F(Multicast, AddressIsKeptUnlessTheNewNameFits) {
  const std::string longest(MCAST_ADDR_MAX, 'n');
  struct Case {
    const char *name;
    int result;
    const char *kept;
  };
  const std::string too_long(MCAST_ADDR_MAX + 1, 'x');
  const Case cases[] = {
      {nullptr, -1, "SLAVE7"},
      {"", -1, "SLAVE7"},
      {too_long.c_str(), -1, "SLAVE7"},
      {"UNIT2", 0, "UNIT2"},
      {longest.c_str(), 0, longest.c_str()},
      {too_long.c_str(), -1, longest.c_str()},
  };
  for (const Case &c : cases) {
    size_t set_lines = count_lines(e.host(), "mcast addr set");
    EXPECT_EQ(mcast_set_address(c.name), c.result) << (c.name ? c.name : "NULL");
    EXPECT_STREQ(mcast_address(), c.kept);
    EXPECT_EQ(count_lines(e.host(), "mcast addr set"), set_lines + (c.result == 0 ? 1 : 0));
  }
  EXPECT_EQ(mcast_set_interface(nullptr), -1);
}

TEST_F(Multicast, PollWithNothingPendingSendsNothing) {
  size_t sent_before = e.host().datagrams().size();
  for (int i = 0; i < 50; ++i) mcast_poll();
  e.run(1000);  // the link is down: the engine has nothing to send at all
  EXPECT_EQ(e.host().datagrams().size(), sent_before);
  EXPECT_EQ(e.host().opened_ports(), std::vector<uint16_t>{SITE_LINK_PORT});
}

}  // namespace
