// The site link over real loopback UDP: registration, keep-alive, reliable
// messages with their acknowledgements, retries and fragments, duplicates,
// the receive ring, the link reset, and which addresses the link listens to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bsp/slave_if.h"
#include "bsp/tea.h"
#include "common/bytes.h"
#include "enginehost/files.h"
#include "linked_engine.h"
#include "net/ipoe.h"
#include "net/net.h"
#include "support/properties.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;

std::string le16_bytes(uint16_t v) {
  std::string s;
  append_le16(s, v);
  return s;
}

uint16_t le16_at(const std::string &s, size_t at) {
  return get_le16(reinterpret_cast<const uint8_t *>(s.data()) + at);
}

constexpr uint16_t TEST_TYPE = 0x6001;  // a type only these tests send and handle

std::vector<std::string> handled;
std::vector<net_status_t> results;

void record_handled(net_type_t, void *payload, uint32_t len) {
  handled.emplace_back(payload ? static_cast<const char *>(payload) : "", len);
}

void record_result(void *, net_status_t status) { results.push_back(status); }

net_err_t send_payload(const std::string &payload, net_type_t type = TEST_TYPE) {
  net_block_t blocks[] = {{payload.data(), static_cast<uint32_t>(payload.size())}, {nullptr, 0}};
  return net_send(type, blocks, record_result, nullptr);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class SiteLink : public ::testing::Test {
 protected:
  void SetUp() override {
    handled.clear();
    results.clear();
    net_register_handler(TEST_TYPE, record_handled);
  }
  LinkedEngine e;  // started before SetUp registers the handler

};

TEST_F(SiteLink, RegistersAfterTheFirstPingAndRepeatsEveryFiveSeconds) {
  e.to_engine(registered(0, 0));
  e.to_engine(reliable(1, TEST_TYPE, "x"));
  e.run(2000);
  EXPECT_TRUE(e.sent.empty()) << "nothing is sent before a server pinged";
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(e.host().slave().slave_net_active(), 0);

  e.to_engine(ping());
  e.run(50);
  ASSERT_EQ(e.sent.size(), 1u);
  const std::string register_datagram("\0\0\0\0\x08\0\x02\x01\0\0\x05\0\x05\0", 14);
  EXPECT_EQ(e.sent[0], register_datagram);

  e.run(4900);
  EXPECT_EQ(e.sent.size(), 1u) << "no second REGISTER before 5000 ms";
  e.run(200);
  EXPECT_EQ(e.sent.size(), 2u);
  e.to_engine(ping());  // the server stays heard
  e.run(5000);
  EXPECT_EQ(e.sent.size(), 3u);
  EXPECT_EQ(e.pings, 0) << "no pings before registration";

  e.to_engine(registered(0, 0));
  e.run(1100);
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
  EXPECT_GE(e.pings, 1);
}

TEST_F(SiteLink, PongsKeepTheLinkAndSilenceFailsEverySendUntilTheServerPingsAgain) {
  e.bring_up();
  e.run(40000);
  EXPECT_EQ(e.host().slave().slave_net_active(), 1) << "PONGs keep the link";
  EXPECT_GE(e.pings, 38);

  e.answer_pings = false;
  ASSERT_EQ(send_payload("one"), NET_ERR_OK);
  ASSERT_EQ(send_payload("two"), NET_ERR_OK);
  e.run(13000);
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
  EXPECT_EQ(results, std::vector<net_status_t>(2, NET_SEND_FAILED)) << "both failed after three tries";
  e.sent.clear();
  e.run(850);
  ASSERT_EQ(send_payload("three"), NET_ERR_OK);
  e.run(1500);
  EXPECT_EQ(e.host().slave().slave_net_active(), 0) << "15000 ms without a PONG";
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2], NET_SEND_FAILED);
  EXPECT_EQ(send_payload("four"), NET_ERR_NOCONNECT);

  // Back by itself once the server pings again.
  e.answer_pings = true;
  e.bring_up();
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
}

TEST_F(SiteLink, SilenceOfTheServerResetsTheLinkBeforeRegistration) {
  e.to_engine(ping());
  e.run(14000);
  EXPECT_EQ(e.sent.size(), 3u);
  e.run(6000);
  size_t registers = e.sent.size();
  e.run(10000);
  EXPECT_EQ(e.sent.size(), registers) << "a silent server is forgotten: no more REGISTERs";
}

TEST_F(SiteLink, MessagesAreAcknowledgedOrSentThreeTimesAndGivenUp) {
  e.bring_up(16381, 0);
  for (const char *payload : {"a", "b", "c"}) {
    ASSERT_EQ(send_payload(payload), NET_ERR_OK);
    e.run(50);
    e.ack_all();
    e.run(50);
  }
  std::vector<uint16_t> ids;
  for (const std::string &d : e.sent) ids.push_back(parse(d).id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{16382, 16383, 1})) << "ids wrap from 16383 to 1, never 0";
  EXPECT_EQ(parse(e.sent[0]).body, message(TEST_TYPE, "a"));
  EXPECT_EQ(results, (std::vector<net_status_t>(3, NET_SEND_SUCCESS)));

  // Unanswered: three transmissions 100 ms apart, then the failure.
  e.sent.clear();
  results.clear();
  ASSERT_EQ(send_payload("lost"), NET_ERR_OK);
  e.run(275);  // sent at 0, 100 and 200 ms (a keep-alive ping may go first by one step)
  EXPECT_EQ(e.sent.size(), 3u);
  EXPECT_TRUE(results.empty());
  e.run(100);
  EXPECT_EQ(e.sent.size(), 3u);
  EXPECT_EQ(results, std::vector<net_status_t>{NET_SEND_FAILED});
  for (const std::string &d : e.sent) EXPECT_EQ(d, e.sent[0]) << "the same packet each time";

  // Equally late: the higher slot goes first.
  e.sent.clear();
  e.acked = 0;
  ASSERT_EQ(send_payload("first slot"), NET_ERR_OK);
  ASSERT_EQ(send_payload("second slot"), NET_ERR_OK);
  e.run(25);
  ASSERT_GE(e.sent.size(), 1u);
  EXPECT_EQ(parse(e.sent[0]).body, message(TEST_TYPE, "second slot"));
  e.ack_all();
  e.run(100);
  e.ack_all();
  e.run(100);
}

TEST_F(SiteLink, LongMessagesGoInPiecesEachAcknowledgedBeforeTheNext) {
  struct Case {
    size_t message_size;  // header and payload
    std::vector<std::pair<uint16_t, size_t>> pieces;  // number, bytes; empty: sent whole
  };
  const Case cases[] = {
      {1022, {}},
      {1023, {{1, 1016}, {0, 7}}},
      {2032, {{1, 1016}, {2, 1016}, {0, 0}}},
      {4 + 65535, {}},  // checked below by reassembly only
  };
  e.bring_up(0, 40);
  uint16_t unique = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message_size);
    e.sent.clear();
    e.acked = 0;
    results.clear();
    std::string payload = pattern(c.message_size - 4);
    ASSERT_EQ(send_payload(payload), NET_ERR_OK);
    std::string whole;
    for (int round = 0; round < 200 && results.empty(); ++round) {
      e.run(25);
      e.ack_all();
    }
    e.run(25);
    ASSERT_EQ(results, std::vector<net_status_t>{NET_SEND_SUCCESS});
    if (c.message_size == 1022) {
      ASSERT_EQ(e.sent.size(), 1u);
      EXPECT_EQ(e.sent[0].size(), 1024u);
      EXPECT_FALSE(parse(e.sent[0]).is_fragment);
      continue;
    }
    ++unique;
    std::vector<std::pair<uint16_t, size_t>> got;
    for (const std::string &d : e.sent) {
      Packet p = parse(d);
      ASSERT_TRUE(p.is_fragment);
      EXPECT_EQ(p.unique, unique);
      got.emplace_back(p.number, p.body.size());
      whole += p.body;
    }
    if (!c.pieces.empty()) {
      EXPECT_EQ(got, c.pieces);
    }
    EXPECT_EQ(whole, message(TEST_TYPE, payload));
  }
  std::string too_long(NET_MAX_PAYLOAD + 1, 'x');
  EXPECT_EQ(send_payload(too_long), NET_ERR_TOOBIG);
}

TEST_F(SiteLink, ADuplicateIsAcknowledgedTwiceAndHandledOnce) {
  e.bring_up();
  e.to_engine(reliable(7, TEST_TYPE, "once"));
  e.run(50);
  e.to_engine(reliable(7, TEST_TYPE, "once"));
  e.run(50);
  EXPECT_EQ(handled, std::vector<std::string>{"once"});
  EXPECT_EQ(e.sent, (std::vector<std::string>{ack(7), ack(7)}));

  // 128 newer ids push it out of the history.
  for (uint16_t id = 100; id < 228; ++id) {
    e.to_engine(reliable(id, TEST_TYPE, "n"));
    e.run(25);
  }
  e.to_engine(reliable(7, TEST_TYPE, "again"));
  e.run(100);
  EXPECT_EQ(handled.back(), "again");
}

TEST_F(SiteLink, PiecesAreReassembledInOrderOnly) {
  e.bring_up();
  std::string payload = pattern(2500);
  std::string msg = message(TEST_TYPE, payload);
  // A reassembly must start with piece 1.
  e.to_engine(fragment(1, 9, 2, msg.substr(0, 1000)));
  e.to_engine(fragment(2, 9, 0, msg.substr(1000)));
  e.run(50);
  EXPECT_TRUE(handled.empty());
  // Pieces out of order are dropped; the server sends them again.
  e.to_engine(fragment(3, 10, 1, msg.substr(0, 800)));
  e.to_engine(fragment(4, 10, 3, msg.substr(1600, 800)));
  e.to_engine(fragment(5, 10, 2, msg.substr(800, 800)));
  e.to_engine(fragment(6, 10, 3, msg.substr(1600, 800)));
  e.to_engine(fragment(7, 10, 0, msg.substr(2400)));
  e.run(50);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], payload);
}

TEST_F(SiteLink, AReassemblyNeverGrowsPastTheLargestMessage) {
  e.bring_up();
  std::string piece(1016, 'p');
  uint16_t id = 1;
  e.to_engine(fragment(id++, 3, 1, piece));
  for (uint16_t n = 2; n <= 70; ++n) {
    e.to_engine(fragment(id++, 3, n, piece));
    e.run(25);
  }
  e.to_engine(fragment(id++, 3, 0, message(TEST_TYPE, "")));
  e.run(50);
  EXPECT_TRUE(handled.empty()) << "70 pieces of 1016 bytes are more than one message can hold";
  size_t net_blocks = 0;
  for (const auto &[p, tag] : e.host().live_blocks()) net_blocks += tag.find("net/net.cpp") == 0 ? 1 : 0;
  EXPECT_EQ(net_blocks, 0u) << "the reassembly was freed";
}

// The engine can be stopped at any moment of the link: a message whose
// pieces never all came, and one still waiting for its acknowledgement, go
// back to the heap with it.
TEST_F(SiteLink, StoppingFreesUnfinishedReassembliesAndPendingSends) {
  e.bring_up();
  e.to_engine(fragment(1, 4, 1, std::string(1016, 'p')));
  e.run(25);
  ASSERT_EQ(send_payload("waiting for its acknowledgement"), NET_ERR_OK);
  e.run(25);
  auto net_blocks = [&] {
    size_t n = 0;
    for (const auto &[p, tag] : e.host().live_blocks()) n += tag.starts_with("net/net.cpp");
    return n;
  };
  ASSERT_GE(net_blocks(), 2u);
  e.host().stop();
  EXPECT_EQ(net_blocks(), 0u);
  EXPECT_TRUE(results.empty()) << "no result reaches a module that is stopping too";
}

TEST_F(SiteLink, FifteenDatagramsWaitAndASixteenthIsDropped) {
  e.bring_up();
  const auto &slave = e.host().slave();
  uint32_t server = enginehost::loopback_address(e.addresses().server);
  for (uint16_t id = 1; id <= 16; ++id) {
    std::string d = reliable(id, TEST_TYPE, std::to_string(id));
    slave.slave_net_rx(22271, 22271, server, d.data(), static_cast<uint16_t>(d.size()));
  }
  e.run(1000);
  EXPECT_EQ(handled.size(), 15u);
  EXPECT_EQ(handled.back(), "15");
}

TEST_F(SiteLink, OnlyTheServerIsHeardAndOnlyAnAllowedPingMovesTheLink) {
  Peer second(e.addresses().other);
  e.bring_up();
  second.send_to(e.addresses().engine, reliable(1, TEST_TYPE, "stranger"));
  second.send_to(e.addresses().engine, registered(0, 0));
  e.run(100);
  EXPECT_TRUE(handled.empty()) << "nothing but a ping from another address";
  EXPECT_TRUE(second.receive().empty());

  properties_set(ALLOWED_SERVERS_PROPERTY, e.addresses().server.c_str());
  second.send_to(e.addresses().engine, ping());
  e.run(1100);
  EXPECT_TRUE(second.receive().empty()) << "a ping from an address not listed moves nothing";
  EXPECT_GE(e.pings, 1);

  properties_set(ALLOWED_SERVERS_PROPERTY, (e.addresses().server + ", " + e.addresses().other).c_str());
  second.send_to(e.addresses().engine, ping());
  e.run(1100);
  std::vector<std::string> got = second.receive();
  EXPECT_FALSE(got.empty()) << "a listed controller takes the link over";
  second.send_to(e.addresses().engine, reliable(2, TEST_TYPE, "new server"));
  e.to_engine(reliable(3, TEST_TYPE, "old server"));
  e.run(100);
  EXPECT_EQ(handled, std::vector<std::string>{"new server"});
}

TEST(AllowedServers, ListedAddresses) {
  struct Case {
    const char *list;
    uint32_t addr;
    bool allowed;
  } cases[] = {
      {"", 0x7F000002, true},
      {"  ", 0x7F000002, true},
      {"127.0.0.2", 0x7F000002, true},
      {"127.0.0.20", 0x7F000002, false},
      {"127.0.0.3,127.0.0.2", 0x7F000002, true},
      {"127.0.0.3 ; 10.1.2.3", 0x0A010203, true},
      {"127.0.0.256", 0x7F000000, false},
      {"garbage", 0x7F000002, false},
      {"127.0.0.2x", 0x7F000002, false},
      {"1.2.3", 0x01020300, false},
  };
  for (const Case &c : cases) EXPECT_EQ(ipoe_address_listed(c.list, c.addr), c.allowed) << c.list;
}

TEST_F(SiteLink, EncipheredMessagesNeedTheLinkKey) {
  e.bring_up();
  EXPECT_EQ(send_payload("secret", TEST_TYPE | NET_T_SECURE_FLAG), NET_ERR_NOKEY);
  e.to_engine(reliable(1, TEST_TYPE | NET_T_SECURE_FLAG, std::string(16, 'k') + "payload!"));
  e.run(100);
  EXPECT_TRUE(handled.empty());
}

// Whatever arrives, the engine takes it without a fault (the sanitizer build
// turns any bad access into a failure) while it sends requests of its own:
// each request it took ends in exactly one result, and afterwards the link
// carries a message each way again.
TEST_F(SiteLink, RandomAndMutatedDatagramsLeaveEveryRequestOneResultAndTheLinkWorking) {
  e.bring_up();
  std::mt19937 rng(12345);
  const std::string seeds[] = {ping(), pong(), registered(1, 1), reliable(5, TEST_TYPE, "abc"), ack(3),
                               fragment(9, 4, 1, pattern(600)), fragment(10, 4, 0, pattern(20)),
                               reliable(6, 0x7002, pattern(40)), reliable(8, TEST_TYPE | 0x8000, pattern(40)),
                               reliable(11, 0x7002, std::string("\x01\0\0\0\0\x05\0\0\0\x01\x01\x02\0\x02\0\x02\0a\0b\0c\0m\x78", 25)),
                               reliable(12, 0x7003, std::string("\x02\0\x05\0\0\0\x06\0\0\0", 10)),
                               reliable(13, 0x7001, std::string("\x01\0\0\0\0\0", 6)),
                               reliable(14, 0x7005, std::string("\x01\0\0\0", 4)), reliable(15, 4, pattern(20)),
                               reliable(16, 11, "")};
  const auto &slave = e.host().slave();
  uint32_t server = enginehost::loopback_address(e.addresses().server);
  constexpr int DATAGRAMS = 3000, EVERY = 12;
  struct Request {
    bool taken = false;
    std::vector<net_status_t> results;
  };
  std::vector<Request> requests(DATAGRAMS / EVERY);
  auto answered = [](void *ud, net_status_t status) { static_cast<Request *>(ud)->results.push_back(status); };
  auto waiting = [&] {
    return std::any_of(requests.begin(), requests.end(), [](const Request &r) { return r.taken && r.results.empty(); });
  };
  for (int i = 0; i < DATAGRAMS; ++i) {
    std::string d;
    if (rng() % 4 == 0) {
      d.resize(rng() % 64);
      for (char &c : d) c = static_cast<char>(rng());
    } else {
      d = seeds[rng() % std::size(seeds)];
      for (int flips = 1 + rng() % 4; flips > 0 && !d.empty(); --flips) d[rng() % d.size()] = static_cast<char>(rng());
      if (rng() % 5 == 0) d.resize(rng() % (d.size() + 1));
    }
    slave.slave_net_rx(22271, 22271, server, d.data(), static_cast<uint16_t>(d.size()));
    if (i % EVERY == 0) {
      const std::string payload = pattern(1 + rng() % 1500);  // some go in pieces
      const net_block_t blocks[] = {{payload.data(), static_cast<uint32_t>(payload.size())}, {nullptr, 0}};
      Request &r = requests[i / EVERY];
      r.taken = net_send(TEST_TYPE, blocks, answered, &r) == NET_ERR_OK;
    }
    e.run(25);
    if ((i / 500) % 2 == 0) e.ack_all();  // spells of a server that answers, and of one that does not
  }
  // One datagram goes out a step: the requests still waiting end, answered or not.
  for (int step = 0; step < 800 && waiting(); ++step) {
    e.run(25);
    e.ack_all();
  }
  int succeeded = 0, failed = 0;
  for (size_t k = 0; k < requests.size(); ++k) {
    const Request &r = requests[k];
    ASSERT_EQ(r.results.size(), r.taken ? 1u : 0u) << "request " << k;
    if (r.taken) (r.results[0] == NET_SEND_SUCCESS ? succeeded : failed) += 1;
  }
  EXPECT_GT(succeeded, 5);
  EXPECT_GT(failed, 5) << "the unanswered spells made requests fail";

  e.bring_up();  // a fresh REGISTERED: no id is taken for a duplicate
  handled.clear();
  results.clear();
  e.to_engine(reliable(5, TEST_TYPE, "after"));
  ASSERT_EQ(send_payload("from the engine"), NET_ERR_OK);
  for (int round = 0; round < 8 && results.empty(); ++round) {
    e.run(25);
    e.ack_all();
  }
  EXPECT_EQ(handled, std::vector<std::string>{"after"});
  EXPECT_EQ(results, std::vector<net_status_t>{NET_SEND_SUCCESS});
  EXPECT_EQ(e.host().slave().slave_net_active(), 1);
}

}  // namespace

namespace {

// Enciphered messages with the key from "link.key" in the data directory.
class SiteLinkKey : public ::testing::Test {
 protected:
  static constexpr const char *key_hex = "00112233445566778899aabbccddeeff";

  static std::string make_dir(const std::string &key_text, fs::perms perms) {
    std::string dir = (fs::temp_directory_path() / ("link-key-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    enginehost::write_file(fs::path(dir) / "link.key", key_text);
    fs::permissions(fs::path(dir) / "link.key", perms);
    return dir;
  }

  static void words(const std::string &bytes, size_t at, uint32_t *w, int n) {
    for (int i = 0; i < n; ++i) w[i] = get_le32(reinterpret_cast<const uint8_t *>(bytes.data()) + at + 4 * i);
  }
  static void put_words(std::string &bytes, size_t at, const uint32_t *w, int n) {
    for (int i = 0; i < n; ++i) put_le32(reinterpret_cast<uint8_t *>(bytes.data()) + at + 4 * i, w[i]);
  }
  // Each 8-byte block of `bytes` from `at` under `key` (four words).
  static void blocks(std::string &bytes, size_t at, const uint32_t *key, bool encipher) {
    for (; at + 8 <= bytes.size(); at += 8) {
      uint32_t v[2];
      words(bytes, at, v, 2);
      if (encipher)
        tea_encipher(v, v, key);
      else
        tea_decipher(v, v, key);
      put_words(bytes, at, v, 2);
    }
  }

  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SiteLinkKey, EncipheredMessagesGoBothWaysUnderTheLinkKey) {
  dir_ = make_dir(std::string(key_hex) + "\n", fs::perms::owner_read | fs::perms::owner_write);
  enginehost::Options options;
  options.data_dir = dir_;
  LinkedEngine e(options);
  handled.clear();
  results.clear();
  net_register_handler(TEST_TYPE, record_handled);
  e.bring_up();
  uint32_t link_key[4];
  std::string key_bytes;
  for (int i = 0; i < 16; ++i) key_bytes += static_cast<char>(std::stoi(std::string(key_hex + 2 * i, 2), nullptr, 16));
  words(key_bytes, 0, link_key, 4);

  ASSERT_EQ(send_payload("fifteen secrets", TEST_TYPE | NET_T_SECURE_FLAG), NET_ERR_OK);
  e.run(50);
  e.ack_all();
  ASSERT_EQ(e.sent.size(), 1u);
  std::string msg = parse(e.sent[0]).body;
  ASSERT_EQ(msg.size(), 4u + 16 + 16);
  EXPECT_EQ(le16_at(msg, 0), TEST_TYPE | NET_T_SECURE_FLAG);
  EXPECT_EQ(le16_at(msg, 2), 15);
  EXPECT_EQ(msg.find("secret"), std::string::npos) << "nothing in the clear";
  uint32_t msg_key[4];
  std::string key_part = msg.substr(4, 16);
  blocks(key_part, 0, link_key, false);
  words(key_part, 0, msg_key, 4);
  std::string data = msg.substr(20);
  blocks(data, 0, msg_key, false);
  EXPECT_EQ(data, std::string("fifteen secrets\0", 16));

  // And the other way: a message key of the test's own.
  const uint32_t mine[4] = {1, 2, 3, 4};
  std::string key_field(16, '\0');
  put_words(key_field, 0, mine, 4);
  blocks(key_field, 0, link_key, true);
  std::string body("to the engine\0\0\0", 16);
  blocks(body, 0, mine, true);
  std::string m;
  append_le16(m, TEST_TYPE | NET_T_SECURE_FLAG);
  append_le16(m, 13);
  e.to_engine(le16_bytes(1) + m + key_field + body);
  e.run(100);
  EXPECT_EQ(handled, std::vector<std::string>{"to the engine"});
}

// Each case starts an engine loaded afresh from the library; an enciphered
// enquiry is answered by a REPORT only when the engine holds the key.
TEST_F(SiteLinkKey, AKeyFileOthersCanReadOrThatHoldsNoKeyLeavesTheLinkWithoutOne) {
  struct Case {
    std::string text;
    fs::perms perms;
    bool keyed;
    bool pipe = false;  // a pipe in the file's place: opening it must not wait for a writer
  };
  const Case cases[] = {
      {std::string(key_hex) + "\n", fs::perms::owner_read, true},
      {key_hex, fs::perms::owner_read | fs::perms::group_read, false},
      {key_hex, fs::perms::owner_read | fs::perms::others_read, false},
      {std::string(key_hex).substr(2), fs::perms::owner_read, false},
      {std::string(key_hex) + "00", fs::perms::owner_read, false},
      {std::string(key_hex).replace(0, 1, 1, 'x'), fs::perms::owner_read, false},
      {"", fs::perms::owner_read | fs::perms::owner_write, false, true},
  };
  std::string key_bytes;
  for (int i = 0; i < 16; ++i) key_bytes += static_cast<char>(std::stoi(std::string(key_hex + 2 * i, 2), nullptr, 16));
  uint32_t link_key[4];
  words(key_bytes, 0, link_key, 4);
  const uint32_t mine[4] = {5, 6, 7, 8};
  std::string key_field(16, '\0');
  put_words(key_field, 0, mine, 4);
  blocks(key_field, 0, link_key, true);
  std::string enquiry = le16_bytes(1) + le32_bytes(4321) + std::string(2, '\0');  // one id, padded
  blocks(enquiry, 0, mine, true);
  std::string secure_enquire = le16_bytes(0x7003 | NET_T_SECURE_FLAG) + le16_bytes(6) + key_field + enquiry;

  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dir_ = make_dir(c.text, c.perms);
    if (c.pipe) {
      fs::remove(fs::path(dir_) / "link.key");
      ASSERT_EQ(::mkfifo((fs::path(dir_) / "link.key").c_str(), 0600), 0);
    }
    enginehost::Options options;
    options.data_dir = dir_;
    LinkedEngine e(options, true);
    e.bring_up();
    e.to_engine(le16_bytes(1) + secure_enquire);
    e.run(200);
    bool reported = false;
    for (const ServiceMessage &m : e.service_messages)
      reported = reported || (m.type == 0x7004 && m.payload.find(le32_bytes(4321)) != std::string::npos);
    EXPECT_EQ(reported, c.keyed);
  }
}

}  // namespace
