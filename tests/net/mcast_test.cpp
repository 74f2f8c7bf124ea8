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

// The transmit side and the parser, over an interface of the test's own (a
// real one would broadcast). Packets are built here byte by byte.
struct Sent {
  std::string bytes;
  uint16_t from, to;
  bool operator==(const Sent &) const = default;
};
std::vector<Sent> wire;
std::vector<uint16_t> opened;
std::vector<mcast_status_t> statuses;
std::vector<std::string> taken;

int fake_set_port(uint16_t port, uint8_t) {
  opened.push_back(port);
  return 0;
}
int fake_register(mcast_rx_packet_cb_f) { return 0; }
int fake_tx(const void *buf, uint16_t len, uint16_t from, uint16_t to) {
  wire.push_back({std::string(static_cast<const char *>(buf), len), from, to});
  return 0;
}
const mcast_net_interface_f fake_iface = {fake_set_port, fake_register, fake_tx};

void record_status(void *, mcast_status_t s) { statuses.push_back(s); }
void record_taken(void *, const char *from, uint16_t type, const void *payload, uint32_t len) {
  taken.push_back(std::string(from) + "/" + std::to_string(type) + "/" + std::string(static_cast<const char *>(payload), len));
}

const std::string DIGITS = "123456789";
constexpr uint16_t DIGITS_CRC = 0x6F91;  // CRC-16/MCRF4XX of DIGITS
constexpr uint16_t MY_PORT = 5000, THEIR_PORT = 12345;

std::string le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  return s;
}

std::string wire_packet(const std::string &dest, const std::string &src, uint32_t type, bool reset, uint32_t id,
                        uint16_t kind = 1, const std::string &payload = DIGITS, uint16_t crc = DIGITS_CRC) {
  std::string p = dest + '\0' + src + '\0' + le(type << 30 | (reset ? 1u << 29 : 0) | id, 4);
  if (type != 2) p += le(kind, 2) + le(static_cast<uint32_t>(payload.size()), 4) + le(crc, 2) + payload;
  return p;
}

int deliver(const std::string &d, uint16_t to = MY_PORT) {
  std::unique_ptr<char[]> exact(new char[d.size()]);  // ASan sees any read past it
  std::copy(d.begin(), d.end(), exact.get());
  return mcast_rx_packet_cb(exact.get(), static_cast<uint16_t>(d.size()), THEIR_PORT, to);
}

class MulticastWire : public Multicast {
 protected:
  void SetUp() override {
    Multicast::SetUp();
    wire.clear();
    opened.clear();
    statuses.clear();
    taken.clear();
    ASSERT_EQ(mcast_set_interface(&fake_iface), 0);
  }
  mcast_err_t send(bool ack = true) {
    mcast_message_t m{"POS7", 1, DIGITS.data(), static_cast<uint32_t>(DIGITS.size())};
    return mcast_transmit(&m, MY_PORT, THEIR_PORT, ack, record_status, nullptr);
  }
  void poll_after(uint32_t ms) {
    e.host().advance(ms);
    mcast_poll();
  }
};

TEST_F(MulticastWire, APacketIsSent100msApartUntilAcknowledgedAndFailsAfterThreeSends) {
  ASSERT_EQ(send(), MCAST_ERR_OK);
  EXPECT_EQ(opened, std::vector<uint16_t>{MY_PORT}) << "the source port opens on first use";
  const Sent first{wire_packet("POS7", "SLAVE7", 0, true, 1), MY_PORT, THEIR_PORT};
  for (uint32_t ms : {0u, 99u, 1u, 100u}) poll_after(ms);
  EXPECT_EQ(wire, (std::vector<Sent>{first, first, first}));
  EXPECT_TRUE(statuses.empty());
  poll_after(100);
  EXPECT_EQ(wire.size(), 3u);
  EXPECT_EQ(statuses, std::vector<mcast_status_t>{MCAST_SEND_FAILED});

  // Acknowledged by its addressee (not by another unit): done, and the
  // reset bit goes from the port's packets.
  ASSERT_EQ(send(), MCAST_ERR_OK);
  poll_after(0);
  EXPECT_EQ(wire.back().bytes, wire_packet("POS7", "SLAVE7", 0, true, 2));
  EXPECT_EQ(deliver(wire_packet("SLAVE7", "POS8", 2, false, 2)), 0);
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(deliver(wire_packet("SLAVE7", "POS7", 2, false, 2)), 0);
  EXPECT_EQ(statuses, (std::vector<mcast_status_t>{MCAST_SEND_FAILED, MCAST_SEND_SUCCESS}));
  size_t sent = wire.size();
  poll_after(500);
  EXPECT_EQ(wire.size(), sent);
  ASSERT_EQ(send(false), MCAST_ERR_OK);
  poll_after(0);
  EXPECT_EQ(wire.back().bytes, wire_packet("POS7", "SLAVE7", 3, false, 3));
  EXPECT_EQ(statuses.back(), MCAST_SEND_SUCCESS) << "an unacknowledged packet is done once sent";

  const std::string big(MCAST_PACKET_MAX, 'x');
  mcast_message_t too_big{"POS7", 1, big.data(), MCAST_PACKET_MAX};
  EXPECT_EQ(mcast_transmit(&too_big, MY_PORT, THEIR_PORT, true, nullptr, nullptr), MCAST_ERR_PARAMS);
  mcast_message_t stream{"POS7", 0, DIGITS.data(), static_cast<uint32_t>(DIGITS.size())};
  EXPECT_EQ(mcast_stream_transmit(&stream, MY_PORT, THEIR_PORT), MCAST_ERR_OK);
  EXPECT_EQ(wire.back().bytes, wire_packet("POS7", "SLAVE7", 1, false, 1, 0));
}

TEST_F(MulticastWire, MessagesAreAcknowledgedAndTakenOnceUnlessTheSenderResets) {
  ASSERT_EQ(mcast_set_receive_cb(MY_PORT, record_taken, nullptr), MCAST_ERR_OK);
  const Sent ack5{wire_packet("POS7", "SLAVE7", 2, false, 5), MY_PORT, THEIR_PORT};
  struct Case {
    std::string datagram;
    int result;
    bool taken, acked;
  };
  const Case cases[] = {
      {wire_packet("SLAVE7", "POS7", 0, false, 5), 0, true, true},
      {wire_packet("SLAVE7", "POS7", 0, false, 5), 0, false, true},  // a duplicate
      {wire_packet("SLAVE7", "POS7", 0, true, 5), 0, true, true},    // the sender started again
      {wire_packet("SLAVE7", "POS7", 3, false, 5), 0, true, false},  // unacknowledged kind
      {wire_packet("SLAVE7", "POS7", 0, false, 6, 1, DIGITS, DIGITS_CRC ^ 1), -1, false, false},
      {wire_packet("SLAVE8", "POS7", 0, false, 7), -1, false, false},
      {wire_packet("SLAVE7", "POS7", 0, false, 8).substr(0, 30), -1, false, false},  // length past the end
      {wire_packet("SLAVE7", "POS7", 1, false, 9), -1, false, false},  // stream data without a stream
  };
  for (const Case &c : cases) {
    size_t taken_before = taken.size(), wire_before = wire.size();
    EXPECT_EQ(deliver(c.datagram), c.result) << c.datagram;
    EXPECT_EQ(taken.size(), taken_before + (c.taken ? 1 : 0)) << c.datagram;
    ASSERT_EQ(wire.size(), wire_before + (c.acked ? 1 : 0)) << c.datagram;
    if (c.acked) {
      EXPECT_EQ(wire.back(), ack5);
    }
  }
  EXPECT_EQ(taken.front(), "POS7/1/123456789");
  EXPECT_EQ(deliver(wire_packet("SLAVE7", "POS7", 0, false, 5), 4000), -1) << "no receiver on that port";
}

// Random and mutated packets for an open port, each in a buffer of exactly
// its size, through the host's entry; the engine goes on serving the link.
TEST_F(MulticastWire, RandomPacketsForAnOpenPortReadNothingPastTheDatagram) {
  e.bring_up();
  e.ack_all();
  ASSERT_EQ(mcast_set_receive_cb(MY_PORT, record_taken, nullptr), MCAST_ERR_OK);
  ASSERT_EQ(mcast_set_stream_cb(MY_PORT + 1, MY_PORT + 2, [](uint16_t, const char *, uint16_t, const void *, uint32_t) {}),
            MCAST_ERR_OK);
  const std::string seeds[] = {wire_packet("SLAVE7", "POS7", 0, false, 5), wire_packet("SLAVE7", "POS7", 1, true, 6),
                               wire_packet("SLAVE7", "POS7", 2, false, 1)};
  std::mt19937 rng(99);
  uint32_t server = enginehost::loopback_address(e.addresses().server);
  for (int i = 0; i < 3000; ++i) {
    std::string d = seeds[i % 3];
    if (i % 4 == 3) {
      d.resize(rng() % (MCAST_PACKET_MAX + 2));
      for (char &c : d) c = static_cast<char>(rng());
    } else {
      d = d.substr(0, rng() % (d.size() + 1));
      for (int flips = rng() % 4; flips > 0 && !d.empty(); --flips) d[rng() % d.size()] = static_cast<char>(rng());
    }
    std::unique_ptr<char[]> exact(new char[d.size()]);
    std::copy(d.begin(), d.end(), exact.get());
    uint16_t to = static_cast<uint16_t>(MY_PORT + rng() % 3);
    e.host().slave().slave_net_rx(THEIR_PORT, to, server, exact.get(), static_cast<uint16_t>(d.size()));
  }
  EXPECT_FALSE(taken.empty()) << "some packets got through the parser";
  for (const Sent &s : wire) {  // only acknowledgements went out: header last, type 2
    EXPECT_NE(s.bytes.find(std::string("\0SLAVE7\0", 8)), std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(s.bytes.back()) >> 6, 2);
  }
  e.to_engine(reliable(40, TEST_TYPE, "after"));
  e.run(100);
  EXPECT_EQ(handled, std::vector<std::string>{"after"});
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
}

}  // namespace
