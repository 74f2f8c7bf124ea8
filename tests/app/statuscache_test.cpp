// The status-poll cache inside the engine linked into this test: requests
// go in as the pre-parser queues them, the printer's side is played by the
// test, and the POS's answers are read from the POS stream's output.
#include <gtest/gtest.h>

#include <string>

#include "app/printer/statuscache.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "bsp/netbuff.h"
#include "bsp/slave_if.h"
#include "common/host_stream_ports.h"
#include "common/in_process_engine.h"
#include "support/properties.h"

namespace {

using namespace std::string_literals;

const std::string dle_eot_1 = "\x10\x04\x01";

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
uint16_t size(const std::string &s) { return static_cast<uint16_t>(s.size()); }

class StatusCache : public ::testing::Test {
 protected:
  void SetUp() override {
    use_host_stream_ports();
    set_noreply(false);
    handlefilter();  // the filter's first call: from then on it is idle, and the cache refreshes
    // What an earlier test left in the cache goes as an unused entry does.
    advance(POLL_CACHE_KEEP_MS + 1);
    statusprocesspolls(filterIdle());
    to_pos();
  }
  static void set_noreply(bool on) { slave_setparams(slaveparam_t{0, 0, 0, on ? 1 : 0}); }
  static void advance(uint32_t ms) { in_process_engine().advance(ms); }

  static void poll(const std::string &p, uint16_t replylen = 1, bool cacheable = true) {
    statusputpoll(bytes(p), size(p), replylen, cacheable);
  }
  static std::string to_pos() {
    std::string s;
    uint8_t b;
    while (netbuff0_tx_get(&b)) s.push_back(static_cast<char>(b));
    return s;
  }
  // One step of the pump: the poll it is handed, or "" when none.
  static std::string take_poll(int *id) {
    if (!statusprocesspolls(filterIdle())) return "";
    uint8_t p[POLL_MAX_BYTES];
    uint16_t len = 0, replylen = 0;
    if (!statusgetpoll(p, sizeof p, &len, &replylen, id)) return "";
    return std::string(reinterpret_cast<char *>(p), len);
  }
  // The printer answers the poll the pump is handed.
  static std::string printer_answers(const std::string &answer) {
    int id = 0;
    std::string p = take_poll(&id);
    if (!p.empty()) statusputresponse(bytes(answer), size(answer), id);
    return p;
  }
};

TEST_F(StatusCache, SecondPollIsAnsweredFromTheCache) {
  poll(dle_eot_1);
  EXPECT_EQ(printer_answers("\x12"), dle_eot_1);
  EXPECT_EQ(to_pos(), "\x12");
  poll(dle_eot_1);
  EXPECT_FALSE(statusprocesspolls(filterIdle())) << "answered without the printer";
  EXPECT_EQ(to_pos(), "\x12");
}

// A request that may not be cached, or a fake one, is never answered from it.
TEST_F(StatusCache, OnlyCacheableRequestsUseTheCache) {
  poll(dle_eot_1);
  printer_answers("\x12");
  to_pos();
  poll(dle_eot_1, 1, false);
  EXPECT_EQ(printer_answers("\x16"), dle_eot_1);
  EXPECT_EQ(to_pos(), "\x16");
  statusfakepoll(bytes(dle_eot_1), size(dle_eot_1), bytes("\x33"s), 1);
  EXPECT_FALSE(statusprocesspolls(filterIdle()));
  EXPECT_EQ(to_pos(), "\x33");
}

TEST_F(StatusCache, UnusedEntryIsDroppedAfterAMinute) {
  poll(dle_eot_1);
  printer_answers("\x12");
  advance(61000);
  statusprocesspolls(filterIdle());  // the idle step walks the cache
  poll(dle_eot_1);
  EXPECT_EQ(printer_answers("\x12"), dle_eot_1) << "asked again";
}

TEST_F(StatusCache, UsedEntryIsRefreshedWhileIdleWithoutAnsweringThePos) {
  poll(dle_eot_1);
  printer_answers("\x12");
  advance(10);
  poll(dle_eot_1);
  statusprocesspolls(filterIdle());  // from the cache: used since its update
  to_pos();
  advance(3001);
  EXPECT_EQ(printer_answers("\x1a"), dle_eot_1);
  EXPECT_EQ(to_pos(), "") << "a refresh is not the POS's";
  poll(dle_eot_1);
  statusprocesspolls(filterIdle());
  EXPECT_EQ(to_pos(), "\x1a") << "the refreshed answer";

  status_updates_live(false);
  advance(3001);
  EXPECT_FALSE(statusprocesspolls(filterIdle())) << "no refresh while updates are off";
  status_updates_live(true);
}

TEST_F(StatusCache, PrinterThatNeverAnswersIsGivenUpAfterThirtySeconds) {
  poll(dle_eot_1);
  int id = 0;
  EXPECT_EQ(take_poll(&id), dle_eot_1);
  poll("\x10\x04\x02"s);
  advance(POLL_ABANDON_MS);
  EXPECT_TRUE(statusprocesspolls(filterIdle()));
  advance(1);
  EXPECT_EQ(printer_answers("\x12"), "\x10\x04\x02"s);
  statusputresponse(bytes("\x12"s), 1, id);  // too late: ignored
  EXPECT_EQ(to_pos(), "\x12");
}

TEST_F(StatusCache, NullResponseDropsTheEntry) {
  poll(dle_eot_1);
  printer_answers("\x12");
  advance(3001);
  poll(dle_eot_1);
  statusprocesspolls(filterIdle());
  to_pos();
  int id = 0;
  EXPECT_EQ(take_poll(&id), dle_eot_1) << "refresh";
  statusputresponse(nullptr, 0, id);
  poll(dle_eot_1);
  EXPECT_EQ(printer_answers("\x12"), dle_eot_1) << "nothing cached";
}

// Entries come and go by age, by an empty answer and by a new answer; the
// one left must still be refreshed while idle.
TEST_F(StatusCache, EntryCachedAfterOthersLeftIsStillRefreshed) {
  const std::string dle_eot_2 = "\x10\x04\x02";
  poll(dle_eot_1);
  printer_answers("\x12");
  poll(dle_eot_2);
  printer_answers("\x13");
  advance(61000);
  statusprocesspolls(filterIdle());  // both dropped
  to_pos();
  int id = 0;
  poll(dle_eot_2);
  ASSERT_EQ(take_poll(&id), dle_eot_2);
  statusputresponse(nullptr, 0, id);  // no answer: nothing to drop
  poll(dle_eot_1);
  EXPECT_EQ(printer_answers("\x14"), dle_eot_1);
  advance(10);
  poll(dle_eot_1);
  statusprocesspolls(filterIdle());
  EXPECT_EQ(to_pos(), "\x14\x14") << "the second from the cache";
  advance(3001);
  EXPECT_EQ(printer_answers("\x15"), dle_eot_1) << "refresh";
  poll(dle_eot_1);
  statusprocesspolls(filterIdle());
  EXPECT_EQ(to_pos(), "\x15");
}

TEST_F(StatusCache, FakeAnswers) {
  struct Case {
    const char *what;
    std::string reply, poll, to_pos;
  };
  const Case cases[] = {
      {"drawer: closed picks the second byte", "\x10\xff\x44\x31\x32"s, dle_eot_1, "\x10\x32"},
      {"escaped escape", "\xff\xff\x41"s, dle_eot_1, "\xff\x41"},
      {"process id", "\xff\x45\x48"s, "\x1d\x28\x48\x06\x00\x30\x30\x41\x42\x43\x44"s, "\x37\x22\x41\x42\x43\x44\x00"s},
      {"process id of a short poll: nothing", "\x01\xff\x45\x48"s, "\x1d\x28"s, "\x01"},
      {"unknown letter: nothing", "\xffZ\x05"s, dle_eot_1, "\x05"},
      {"incomplete command at the end: nothing", "\x07\xff\x44\x31"s, dle_eot_1, "\x07"},
  };
  for (const Case &c : cases) {
    statusfakepoll(bytes(c.poll), size(c.poll), bytes(c.reply), size(c.reply));
    EXPECT_FALSE(statusprocesspolls(filterIdle())) << c.what;
    EXPECT_EQ(to_pos(), c.to_pos) << c.what;
  }
}

TEST_F(StatusCache, NoReplyDropsRealPollsButAnswersFakeOnes) {
  set_noreply(true);
  poll(dle_eot_1);
  EXPECT_FALSE(statusprocesspolls(filterIdle()));
  statusfakepoll(bytes(dle_eot_1), size(dle_eot_1), bytes("\x12"s), 1);
  statusprocesspolls(filterIdle());
  EXPECT_EQ(to_pos(), "\x12");
  set_noreply(false);
}

TEST_F(StatusCache, OversizedRequestsAreNotQueued) {
  const std::string long_poll(POLL_MAX_BYTES + 1, '\x10');
  poll(long_poll);
  statusfakepoll(bytes(dle_eot_1), size(dle_eot_1), bytes(long_poll), size(long_poll));
  EXPECT_FALSE(statusprocesspolls(filterIdle()));
  EXPECT_EQ(to_pos(), "");
}

// The POS stream's transmit ring holds 64 bytes: answers beyond it wait and
// go out whole, in order, as room appears.
TEST_F(StatusCache, AnswersWaitForRoomOnThePosStream) {
  std::string expected;
  for (int i = 0; i < 30; ++i) {  // 210 bytes of answers, one request a pass
    std::string answer = "\xff\x45\x48"s;  // seven bytes each
    std::string p = "\x1d\x28\x48\x06\x00\x30\x30"s + std::string(4, static_cast<char>('A' + i));
    statusfakepoll(bytes(p), size(p), bytes(answer), size(answer));
    statusprocesspolls(filterIdle());
    expected += "\x37\x22" + p.substr(7) + '\0';
  }
  std::string got;
  for (int pass = 0; pass < 200 && got.size() < expected.size(); ++pass) {
    got += to_pos();
    statusprocesspolls(filterIdle());
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
