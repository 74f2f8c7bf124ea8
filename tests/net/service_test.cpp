// Service requests over the site link on real loopback UDP: what a SEND
// carries, the answers a site controller gives (accepted, rejected, silent,
// a response, an enquiry), the one final result every request gets, and the
// persistent requests kept under "persist/" until they are delivered.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "bsp/heap.h"
#include "bsp/npersist.h"
#include "bsp/rtc.h"
#include "common/bytes.h"
#include "common/wall_clock.h"
#include "enginehost/files.h"
#include "linked_engine.h"
#include "service_wire.h"
#include "support/blob.h"
#include "support/object.h"
#include "support/service.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;


// The names in a folder (none when it is missing), in order.
std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// The id of a request of this test: its payload is the map {id = n}.
int payload_id(const std::string &payload) {
  if (payload.size() < 5) return 0;
  uint32_t id = 0;
  for (size_t i = payload.size() - 5; i < payload.size() - 1; ++i) id = id << 8 | static_cast<uint8_t>(payload[i]);
  return static_cast<int>(id);
}

// A persistent request of `method` with no callback, as the value service makes them.
int persistent_request(const char *method) {
  service_request_t r{};
  r.target = 1;
  r.method = method;
  r.modifiers = SERVICE_MOD_PERSISTANT;
  return service_send(&r, nullptr, nullptr, "TEST");
}

struct Call {
  int request;
  service_result_t result;
  std::string payload_ok;  // the "ok" text of a response's payload
};
std::vector<Call> calls;
int state_to_return = SERVICE_STATE_USED;

int record(void *ud, service_result_t result, service_response_t *response) {
  std::string ok;
  if (response && response->payload) {
    const char *t = object_get_string(object_map_get(response->payload, "ok"));
    ok = t ? t : "";
  }
  calls.push_back({static_cast<int>(reinterpret_cast<intptr_t>(ud)), result, ok});
  return state_to_return;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    state_to_return = SERVICE_STATE_USED;
    fake_now = utc(2026, 3, 4, 5, 6, 7);
    rtc_set_wall_clock(fake_wall_clock);
  }
  void TearDown() override { rtc_set_wall_clock(nullptr); }

  // A request of this test, numbered by its callback's context.
  int request(int number, uint8_t modifiers = 0, uint32_t lifetime = 0, const char *method = "testMethod") {
    service_request_t r{};
    r.target = 7;
    r.method = method;
    r.priority = SERVICE_PRIORITY_HIGH;
    r.lifetime = lifetime;
    r.tag_id = 42;
    r.logical_id = "L1";
    r.modifiers = modifiers;
    r.payload = object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {obj_field_integer("id", number)});
    int result = service_send(&r, record, reinterpret_cast<void *>(static_cast<intptr_t>(number)), "TEST");
    object_destroy(r.payload);
    return result;
  }

  // Server messages, each a reliable packet of its own.
  void answer(uint16_t type, const std::string &payload) { e.to_engine(reliable(next_id_++, type, payload)); }

  // The SENDs of this test's method that reached the server so far.
  std::vector<Send> sends(const char *method = "testMethod") { return sends_named(e.service_messages, method); }

  std::vector<Report> reports() {
    std::vector<Report> out;
    for (const ServiceMessage &m : e.service_messages)
      if (m.type == T_REPORT) out.push_back(parse_report(m.payload));
    return out;
  }

  std::set<std::string> stored_files() { return names_in(e.host().data_dir() + "persist"); }

  LinkedEngine e;
  uint16_t next_id_ = 1;
};

TEST_F(Service, AnsweredRequestCarriesItsFieldsAndEndsCompleteAfterItsStateIsReported) {
  e.bring_up();
  ASSERT_EQ(request(5, SERVICE_MOD_REVERSIBLE | SERVICE_MOD_AUDITABLE), 0);
  e.run(100);
  std::vector<Send> s = sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].target, 7);
  EXPECT_EQ(s[0].priority, SERVICE_PRIORITY_HIGH);
  EXPECT_EQ(s[0].logical, "L1");
  EXPECT_EQ(s[0].tag, 42u);
  EXPECT_EQ(s[0].lifetime, 0u);
  EXPECT_EQ(s[0].modifiers, 0x44u) << "reversible and auditable in the wire's bit order";
  EXPECT_EQ(s[0].year, 2026);
  EXPECT_EQ(std::vector<int>({s[0].mon, s[0].mday, s[0].hour, s[0].min, s[0].sec}), std::vector<int>({3, 4, 5, 6, 7}));
  const std::string id5("\x6d\x6b\x00\x03\x69\x64\x00\x69\x00\x00\x00\x05\x78", 13);
  EXPECT_EQ(s[0].payload, id5);
  rtc_t t{7, 6, 5, 4, 0, 0, 3, 2026};
  EXPECT_EQ(s[0].trace >> 8, rtc_condense(&t) & 0xFFFFFF);

  answer(T_SEND_ACK, send_ack(s[0].trace, 0));
  object_t *ok = object_new_map();
  object_map_add_string(ok, "ok", "yes");
  answer(T_RESPONSE, response(s[0].trace, 9, 1, encoded(ok)));
  e.run(100);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, SERVICE_RESULT_RESPONSE);
  EXPECT_EQ(calls[0].payload_ok, "yes");
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].tran, 1u);
  EXPECT_EQ(r[0].items, (std::vector<std::pair<uint32_t, int>>{{9, SERVICE_STATE_USED}}));

  answer(T_REPORT_ACK, le32_bytes(7));  // not the REPORT's id: nothing changes
  e.run(2100);
  EXPECT_EQ(calls.size(), 1u);
  ASSERT_EQ(reports().size(), 2u) << "reported again after 2000 ms";
  answer(T_REPORT_ACK, le32_bytes(reports()[1].tran));
  e.run(100);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].result, SERVICE_RESULT_COMPLETE);
  e.run(2500);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Service, EveryRequestEndsWithExactlyOneFinalResult) {
  struct Case {
    const char *name;
    uint8_t modifiers;
    uint32_t lifetime;
    int ack;        // -1: no SEND_ACK
    bool respond;
    uint32_t wait_ms;
    std::vector<service_result_t> expected;
  };
  const Case cases[] = {
      {"rejected", 0, 0, 1, false, 200, {SERVICE_RESULT_FAILED}},
      {"one-way accepted", SERVICE_MOD_ONE_WAY, 0, 0, false, 200, {SERVICE_RESULT_COMPLETE}},
      {"transient answered", SERVICE_MOD_TRANSIENT, 0, 0, true, 200, {SERVICE_RESULT_RESPONSE, SERVICE_RESULT_COMPLETE}},
      {"silent, 3 s", 0, 3, -1, false, 3100, {SERVICE_RESULT_TIMEOUT}},
      {"accepted, no response, 20 s", 0, 0, 0, false, 20100, {SERVICE_RESULT_TIMEOUT}},
  };
  e.bring_up();
  int number = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    ASSERT_EQ(request(++number, c.modifiers, c.lifetime), 0);
    e.run(100);
    Send s = sends().back();
    if (c.ack >= 0) answer(T_SEND_ACK, send_ack(s.trace, static_cast<uint8_t>(c.ack)));
    if (c.respond) answer(T_RESPONSE, response(s.trace, 0, 1));
    e.run(c.wait_ms - 200);
    if (c.expected.back() == SERVICE_RESULT_TIMEOUT) {
      EXPECT_TRUE(calls.empty()) << "not before its time";
    }
    e.run(200);
    e.run(2500);  // nothing follows a final result
    std::vector<service_result_t> got;
    for (const Call &call : calls) got.push_back(call.result);
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(Service, ALifetimeLongerThanTheClockHoldsDoesNotEndTheRequestEarly) {
  e.bring_up();
  ASSERT_EQ(request(1, 0, 4294968), 0);  // in ms one past 2^32: 704 ms once wrapped
  e.run(5000);
  EXPECT_TRUE(calls.empty());
}

TEST_F(Service, AResponseWhoseSizesOverrunTheMessageIsIgnored) {
  e.bring_up();
  ASSERT_EQ(request(1, SERVICE_MOD_TRANSIENT, 5), 0);
  e.run(100);
  uint32_t trace = sends()[0].trace;
  answer(T_SEND_ACK, send_ack(trace, 0));
  std::string overrun = response(trace, 3, 1, "", {"src", "type", "detail"}, true);
  put_le16_at(overrun, 13, 400);  // detail longer than the message
  answer(T_RESPONSE, overrun);
  std::string unterminated = response(trace, 3, 1, "", {"src"}, true);
  unterminated[unterminated.size() - 1] = 'x';
  answer(T_RESPONSE, unterminated);
  answer(T_RESPONSE, std::string(16, '\x01'));
  e.run(200);
  EXPECT_TRUE(calls.empty());
  answer(T_RESPONSE, response(trace, 3, 1, "", {"src", "type", "detail"}, true));
  e.run(100);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, SERVICE_RESULT_RESPONSE);
}

TEST_F(Service, EnquiredUnknownIdsAreReportedUnknown) {
  e.bring_up();
  answer(T_ENQUIRE, std::string("\x02\x00", 2) + le32_bytes(77) + le32_bytes(78));
  e.run(100);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].items, (std::vector<std::pair<uint32_t, int>>{{77, SERVICE_STATE_UNKNOWN}, {78, SERVICE_STATE_UNKNOWN}}));
  answer(T_REPORT_ACK, le32_bytes(r[0].tran));
  e.run(4100);
  EXPECT_EQ(reports().size(), 1u) << "acknowledged: nothing left to report";
}

TEST_F(Service, ThirtyThreeRequestsAtOnceFindNoSessionForTheLast) {
  e.bring_up();
  int taken = 0;
  while (taken < 40 && request(taken) == 0) ++taken;
  EXPECT_EQ(sessioncount(), 32) << "the engine's own requests share the 32 sessions";
  EXPECT_LE(taken, 32);
}

TEST_F(Service, PersistentRequestIsStoredWhileTheLinkIsDownAndDeliveredOnceItIsUp) {
  ASSERT_EQ(request(1, SERVICE_MOD_PERSISTANT), 0);
  ASSERT_EQ(request(2, SERVICE_MOD_PERSISTANT), 0);
  e.run(100);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].result, SERVICE_RESULT_FAILED) << "stored: its final result";
  std::set<std::string> files = stored_files();
  ASSERT_EQ(files.size(), 2u) << "two saves in one poll, two names";
  for (const std::string &f : files) EXPECT_EQ(f.rfind("MESG_", 0), 0u) << f;

  // A file with a wrong check is never sent and stays.
  std::string bad = e.host().data_dir() + "persist/MESG_00000000.00000001";
  enginehost::write_file(bad, std::string(40, '\x01'));

  e.bring_up();
  e.run(200);
  std::vector<Send> s = sends();
  ASSERT_EQ(s.size(), 1u) << "one stored request at a time";
  answer(T_SEND_ACK, send_ack(s[0].trace, 1));  // refused for good: set aside, the next one goes on
  e.run(300);
  s = sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[1].trace, s[0].trace);
  answer(T_SEND_ACK, send_ack(s[1].trace, 0));
  e.run(300);
  EXPECT_EQ(stored_files(), (std::set<std::string>{"MESG_00000000.00000001", "rejected"}));
  EXPECT_EQ(names_in(e.host().data_dir() + "persist/rejected").size(), 1u);
  e.run(1000);
  EXPECT_EQ(sends().size(), 2u) << "nothing sent twice";
  EXPECT_EQ(calls.size(), 2u) << "stored requests have no callback";
}

TEST_F(Service, AStoredRequestIsResentUntilTheServerTakesIt) {
  ASSERT_EQ(request(1, SERVICE_MOD_PERSISTANT), 0);
  e.run(100);
  e.bring_up();
  e.run(200);
  ASSERT_EQ(sends().size(), 1u);
  e.run(30000);
  ASSERT_EQ(sends().size(), 2u) << "again after 30000 ms";
  EXPECT_EQ(sends()[1].trace, sends()[0].trace) << "the same request";
  answer(T_SEND_ACK, send_ack(sends()[0].trace, 0));
  e.run(200);
  EXPECT_TRUE(stored_files().empty());
}

// An afternoon of a busy lane with the link down, a request or two a
// receipt: every one is stored and, once the link is back, delivered once,
// in the order it was made.
TEST_F(Service, AnAfternoonsOutageIsKeptWholeAndDeliveredOnceInOrder) {
  constexpr int REQUESTS = 600;
  for (int i = 1; i <= REQUESTS; ++i) {
    fake_now += 2;  // trace ids follow the clock: none is met again
    ASSERT_EQ(request(i, SERVICE_MOD_PERSISTANT), 0) << i;
    if (i % 16 == 0) e.run(25);  // the poll stores what could not be sent
  }
  e.run(100);
  ASSERT_EQ(stored_files().size(), static_cast<size_t>(REQUESTS));

  e.bring_up();
  std::vector<int> delivered;
  size_t answered = 0;
  for (uint32_t waited = 0; delivered.size() < REQUESTS && waited < 600000; waited += 50) {
    e.run(50);
    for (; answered < e.service_messages.size(); ++answered) {
      const ServiceMessage &m = e.service_messages[answered];
      if (m.type != T_SEND) continue;
      Send sent = parse_send(m.payload);
      if (sent.method != "testMethod") continue;
      delivered.push_back(payload_id(sent.payload));
      answer(T_SEND_ACK, send_ack(sent.trace, 0));
    }
  }
  std::vector<int> expected(REQUESTS);
  std::iota(expected.begin(), expected.end(), 1);
  ASSERT_EQ(delivered.size(), expected.size());
  const auto first_wrong = std::mismatch(delivered.begin(), delivered.end(), expected.begin());
  EXPECT_EQ(first_wrong.first, delivered.end())
      << "delivered " << *first_wrong.first << " where " << *first_wrong.second << " was due";
  e.run(500);
  EXPECT_TRUE(stored_files().empty());
}

// The count of bytes a stored request takes against the bound.
constexpr uint64_t BLOCK = NPERSIST_BLOCK_BYTES;

std::string event_log() { return std::string(reinterpret_cast<const char *>(blob_data()), blob_used()); }

size_t times(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

size_t debug_lines_with(const enginehost::EngineHost &host, const std::string &part) {
  size_t n = 0;
  for (const std::string &line : host.debug_lines()) n += line.find(part) != std::string::npos;
  return n;
}

// The bound, lowered to 16 requests here, is said once when three quarters
// of it are taken and once when a request is not kept; the files of an
// earlier crash whose check fails take none of it.
TEST(StoredRequests, TheBoundIsToldOnceNearAndOnceMetAndDamagedFilesTakeNoneOfIt) {
  const fs::path dir = fs::temp_directory_path() / ("stored-bound-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "persist");
  constexpr int DAMAGED = 300;
  for (int i = 0; i < DAMAGED; ++i) {
    char name[NPERSIST_NAME_MAX];
    std::snprintf(name, sizeof name, "MESG_00000001.%08x", i);
    enginehost::write_file(dir / "persist" / name, std::string(40, '\x01'));
  }
  enginehost::Options options;
  options.data_dir = dir.string() + "/";
  {
    LinkedEngine e(options);
    for (int waited = 0; !npersist_counted() && waited < 60000; waited += 25) e.run(25);
    ASSERT_TRUE(npersist_counted());
    EXPECT_EQ(npersist_stored_bytes(), 0u);

    npersist_set_bound(16 * BLOCK);
    for (int i = 1; i <= 20; ++i) {
      ASSERT_EQ(persistent_request("kept"), 0);
      e.run(25);
    }
    EXPECT_EQ(names_in(dir / "persist").size(), DAMAGED + 16u);
    EXPECT_EQ(npersist_stored_bytes(), 16 * BLOCK);
    EXPECT_EQ(debug_lines_with(e.host(), "Stored requests take 48 KiB in persist/, near their bound of 64 KiB: past "
                                         "it new ones are not kept"),
              1u);
    EXPECT_EQ(debug_lines_with(e.host(), "Stored requests fill their bound of 64 KiB in persist/: new ones are not "
                                         "kept until the site link takes some"),
              1u);
    EXPECT_EQ(times(event_log(), "Request TEST not stored: persist/ holds all it may"), 1u);
    e.host().stop();
  }
  fs::remove_all(dir);
}

// Files the process writes may hold fewer bytes than any request while it
// lives; the process's own bound again afterwards.
class WritesCutShort {
 public:
  WritesCutShort() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past it fails instead
    struct rlimit r = saved_;
    r.rlim_cur = 20;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~WritesCutShort() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  struct rlimit saved_ {};
  void (*handler_)(int);
};

// A write that fails part way (as on a full disk) leaves no file behind,
// stored or half written, and is told once, until a request is stored again.
TEST_F(Service, AFailedWriteLeavesNoFileAndIsToldOnceUntilOneIsStoredAgain) {
  const std::string told = "Stored request not written to persist/ (File too large): it is lost";
  const std::string logged = "Request TEST could not be stored";
  {
    WritesCutShort cut;
    for (int i = 1; i <= 5; ++i) ASSERT_EQ(request(i, SERVICE_MOD_PERSISTANT), 0);
    e.run(100);
  }
  EXPECT_TRUE(stored_files().empty()) << *stored_files().begin();
  EXPECT_EQ(debug_lines_with(e.host(), told), 1u);
  EXPECT_EQ(times(event_log(), logged), 1u);

  ASSERT_EQ(request(6, SERVICE_MOD_PERSISTANT), 0);
  e.run(100);
  EXPECT_EQ(stored_files().size(), 1u);
  {
    WritesCutShort cut;
    ASSERT_EQ(request(7, SERVICE_MOD_PERSISTANT), 0);
    e.run(100);
  }
  EXPECT_EQ(stored_files().size(), 1u);
  EXPECT_EQ(debug_lines_with(e.host(), told), 2u);
  EXPECT_EQ(times(event_log(), logged), 2u);
}

TEST_F(Service, OnlyAPlainStoredNameIsMovedAsideAndOnlyIntoTheRejectedFolder) {
  const std::string data = e.host().data_dir();
  enginehost::write_file(data + "MESG_outside", "x");
  enginehost::write_file(data + "persist/MESG_inside", "x");
  fs::create_directories(data + "persist/MESG_dir");
  for (const char *name : {"../MESG_outside", "MESG_dir/../../MESG_outside", "MESG_dir\\..\\..\\MESG_outside",
                           ".MESG_inside", "inside", ""})
    EXPECT_EQ(npersist_reject(name, nullptr), -1) << name;
  EXPECT_EQ(npersist_reject(nullptr, nullptr), -1);
  EXPECT_TRUE(fs::exists(data + "MESG_outside"));
  EXPECT_TRUE(names_in(data + "persist/rejected").empty());
  EXPECT_EQ(npersist_reject("MESG_inside", nullptr), 0);
  EXPECT_EQ(names_in(data + "persist/rejected"), std::set<std::string>{"MESG_inside"});
}

// The loaded engine with a store of requests that the test writes, and a
// site controller that acknowledges every SEND it can read: it refuses the
// methods in `refuse` and accepts and answers the rest (the engine's own
// uploads too). A SEND it cannot read gets no answer at all.
class StoreSite {
 public:
  StoreSite() : e({}, true) {}

  std::string persist() { return e.host().data_dir() + "persist/"; }
  std::string rejected() { return persist() + "rejected/"; }
  void write(const std::string &name, const std::string &bytes) { enginehost::write_file(persist() + name, bytes); }
  // A request for `method` stored as `name`; the file's bytes.
  std::string store(const std::string &name, const std::string &method, uint32_t trace) {
    std::string bytes = stored_file(send_message(trace, method));
    write(name, bytes);
    return bytes;
  }

  // Runs the engine, answering, until `done` holds; false when `limit_ms` of
  // the engine's clock pass first.
  bool serve_until(const std::function<bool()> &done, uint32_t limit_ms) {
    for (uint32_t waited = 0; !done(); waited += STEP_MS) {
      if (waited >= limit_ms) return false;
      e.run(STEP_MS);
      answer_new();
    }
    return true;
  }
  void serve(uint32_t ms) { serve_until([] { return false; }, ms); }

  size_t sent(const std::string &method) { return sends_named(e.service_messages, method).size(); }
  // A text of the engine's event log, as its log uploads carry it.
  bool logged(const std::string &text) {
    for (const Send &s : sends_named(e.service_messages, "putBlob"))
      if (s.payload.find(text) != std::string::npos) return true;
    return false;
  }
  bool serve_until_logged(const std::string &text) {
    return serve_until([&] { return logged(text); }, 2 * BLOB_UPLOAD_INTERVAL_MS + 1000);
  }

  LinkedEngine e;
  std::set<std::string> refuse;

 private:
  static constexpr uint32_t STEP_MS = 50;

  void answer_new() {
    for (; answered_ < e.service_messages.size(); ++answered_) {
      const ServiceMessage &m = e.service_messages[answered_];
      if (m.type != T_SEND || !readable_send(m.payload)) continue;
      Send s = parse_send(m.payload);
      bool refused = refuse.count(s.method) > 0;
      reply(T_SEND_ACK, send_ack(s.trace, refused ? 1 : 0));
      if (!refused) reply(T_RESPONSE, response(s.trace, 0, 1));
    }
  }
  void reply(uint16_t type, const std::string &payload) { e.to_engine(reliable(next_id_++, type, payload)); }

  size_t answered_ = 0;
  uint16_t next_id_ = 1;
};

const std::set<std::string> only_rejected_folder{"rejected"};

TEST(StoredRequests, ARefusedOneIsMovedAsideWithALogLineAndTheNextIsForwarded) {
  StoreSite site;
  const std::string refused = site.store("MESG_00000001.00000000", "storedRefused", 0x100);
  site.store("MESG_00000002.00000000", "storedTaken", 0x200);
  site.refuse = {"storedRefused"};
  site.e.bring_up();
  ASSERT_TRUE(site.serve_until(
      [&] { return site.sent("storedTaken") == 1 && names_in(site.persist()) == only_rejected_folder; }, 5000))
      << "sent: " << site.sent("storedRefused") << " refused, " << site.sent("storedTaken") << " taken";
  EXPECT_EQ(site.sent("storedRefused"), 1u);
  EXPECT_EQ(names_in(site.rejected()), std::set<std::string>{"MESG_00000001.00000000"});
  EXPECT_EQ(enginehost::file_text(site.rejected() + "MESG_00000001.00000000"), refused) << "moved as it was";
  EXPECT_TRUE(site.serve_until_logged(
      "Stored request MESG_00000001.00000000 refused by the server, moved to persist/rejected/"));
  EXPECT_EQ(site.sent("storedRefused"), 1u) << "never sent again";
}

// Oldest first: the folder then always holds the latest refusals, those a
// look into a problem of today needs, and a full folder never turns a new
// refusal away.
TEST(StoredRequests, TheRejectedFolderKeepsItsBoundByRemovingTheOldest) {
  StoreSite site;
  fs::create_directories(site.rejected());
  auto old_name = [](int i) {
    char name[NPERSIST_NAME_MAX];
    std::snprintf(name, sizeof name, "MESG_%08x.00000000", 0x100 + i);
    return std::string(name);
  };
  for (int i = 1; i <= NPERSIST_MAX_REJECTED; ++i)
    enginehost::write_file(site.rejected() + old_name(i), stored_file(send_message(i, "old")));
  enginehost::write_file(site.rejected() + "notes.txt", "kept by hand");
  site.store("MESG_00001000.00000000", "storedRefused", 0x100);
  site.refuse = {"storedRefused"};
  site.e.bring_up();
  ASSERT_TRUE(site.serve_until([&] { return names_in(site.persist()) == only_rejected_folder; }, 5000));
  std::set<std::string> kept = names_in(site.rejected());
  EXPECT_EQ(kept.size(), NPERSIST_MAX_REJECTED + 1u) << "the bound, and the file that is no request";
  EXPECT_FALSE(kept.count(old_name(1))) << "the oldest made room";
  EXPECT_TRUE(kept.count(old_name(2)));
  EXPECT_TRUE(kept.count("MESG_00001000.00000000"));
  EXPECT_TRUE(kept.count("notes.txt"));
  EXPECT_TRUE(site.serve_until_logged("Rejected request " + old_name(1) + " removed to make room"));
}

TEST(StoredRequests, ALinkInThePlaceOfTheRejectedFolderTakesNothingElsewhere) {
  StoreSite site;
  const fs::path elsewhere = site.e.host().data_dir() + "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, site.persist() + "rejected");
  site.store("MESG_00000001.00000000", "storedRefused", 0x100);
  site.store("MESG_00000002.00000000", "storedTaken", 0x200);
  site.refuse = {"storedRefused"};
  site.e.bring_up();
  ASSERT_TRUE(site.serve_until(
      [&] {
        return site.sent("storedTaken") == 1 && site.sent("storedRefused") >= 1 &&
               !fs::exists(site.persist() + "MESG_00000002.00000000");
      },
      5000));
  EXPECT_TRUE(names_in(elsewhere).empty());
  EXPECT_TRUE(fs::exists(site.persist() + "MESG_00000001.00000000")) << "kept in the store: nothing is lost";
  EXPECT_TRUE(site.serve_until_logged(
      "Stored request MESG_00000001.00000000 refused by the server, and could not be moved to persist/rejected/"));
  // Kept, it is sent again in its turn, not several times a second.
  const size_t sends = site.sent("storedRefused");
  site.serve(10000);
  EXPECT_LE(site.sent("storedRefused"), sends + 1);
  EXPECT_TRUE(site.serve_until([&] { return site.sent("storedRefused") > sends; }, 40000));
}

// Whatever the store holds at start (random bytes, files cut short or
// damaged, a good check over bytes that are no request, folders, links,
// names too long), the engine forwards every good request once and sets
// aside what no server could answer; files with a bad check stay.
TEST(StoredRequests, DamagedAndForeignFilesInTheStoreHoldNoGoodRequestBack) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto random_bytes = [&](size_t n) {
      std::string b(n, '\0');
      for (char &c : b) c = static_cast<char>(rng());
      return b;
    };
    StoreSite site;
    int files = 0;
    auto next_name = [&] {
      char name[NPERSIST_NAME_MAX];
      std::snprintf(name, sizeof name, "MESG_%08x.%08x", static_cast<unsigned>(rng()), ++files);
      return std::string(name);
    };

    std::vector<std::string> good;
    for (size_t i = 0, n = 1 + below(4); i < n; ++i) {
      good.push_back("storedGood" + std::to_string(i));
      site.store(next_name(), good.back(), 0x1000 + static_cast<uint32_t>(i));
    }
    std::set<std::string> stay{"MESG_folder", "MESG_link", "MESG_" + std::string(70, 'x')};
    std::set<std::string> set_aside;
    const std::string sample = stored_file(send_message(0x2000, "storedDamaged"));
    for (size_t i = 0, n = 4 + below(9); i < n; ++i) {
      std::string bytes;
      switch (below(6)) {
        case 0: bytes = random_bytes(below(80)); break;
        case 1: bytes = sample.substr(0, below(sample.size())); break;
        case 2:
          bytes = sample;
          bytes[below(bytes.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 3: bytes = stored_file(random_bytes(1 + below(60))); break;
        case 4: {
          std::string m = send_message(0x3000 + static_cast<uint32_t>(i), "storedOverrun");
          put_le16_at(m, 13, static_cast<uint16_t>(m.size() + below(0x10000 - m.size())));
          bytes = stored_file(m);
          break;
        }
        default: bytes = sample + random_bytes(1 + below(8)); break;
      }
      const std::string name = next_name();
      site.write(name, bytes);
      const bool good_check = bytes.size() > 2 && stored_file(bytes.substr(0, bytes.size() - 2)) == bytes;
      if (!good_check)
        stay.insert(name);
      else if (!readable_send(bytes.substr(0, bytes.size() - 2)))
        set_aside.insert(name);
    }
    fs::create_directories(site.persist() + "MESG_folder");
    enginehost::write_file(site.e.host().data_dir() + "elsewhere", stored_file(send_message(0x4000, "storedLinked")));
    fs::create_symlink(site.e.host().data_dir() + "elsewhere", site.persist() + "MESG_link");
    site.write("MESG_" + std::string(70, 'x'), stored_file(send_message(0x4001, "storedLongName")));
    site.write("MESG_big", stored_file(std::string(70000, 'b')));  // larger than any message, under a good check
    stay.insert("MESG_big");
    site.write("MESG_%n%s", stored_file("no request"));  // its name goes into the log as it is
    set_aside.insert("MESG_%n%s");

    std::set<std::string> left = stay;
    if (!set_aside.empty()) left.insert("rejected");
    site.e.bring_up();
    EXPECT_TRUE(site.serve_until([&] { return names_in(site.persist()) == left; }, 30000));
    site.serve(1000);
    for (const std::string &method : good) EXPECT_EQ(site.sent(method), 1u) << method;
    EXPECT_EQ(site.sent("storedLinked"), 0u);
    EXPECT_EQ(site.sent("storedLongName"), 0u);
    EXPECT_EQ(names_in(site.persist()), left);
    EXPECT_EQ(names_in(site.rejected()), set_aside);
    if (HasFailure()) return;
  }
}

// The engine stops with the request stored; another engine, loaded from the
// library, delivers it.
TEST(ServiceRestart, AStoredRequestSurvivesTheEngineStoppingAndIsDeliveredByTheNextStart) {
  std::string dir = (fs::temp_directory_path() / ("service-restart-" + std::to_string(::getpid()))).string();
  fs::remove_all(dir);
  enginehost::Options options;
  options.data_dir = dir;
  {
    LinkedEngine first(options);
    ASSERT_EQ(persistent_request("keepMe"), 0);
    first.run(100);
    first.host().stop();
  }
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(fs::path(dir) / "persist"))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  {
    LinkedEngine second(options, true);
    second.bring_up();
    // Every request is answered; the stored one comes once no request under
    // way holds its trace id (the first engine made it in the same second).
    uint16_t id = 1;
    size_t answered = 0;
    int kept = 0;
    for (int round = 0; round < 40; ++round) {
      second.run(50);
      for (; answered < second.service_messages.size(); ++answered) {
        const ServiceMessage &m = second.service_messages[answered];
        if (m.type != T_SEND) continue;
        Send s = parse_send(m.payload);
        kept += s.method == "keepMe" ? 1 : 0;
        second.to_engine(reliable(id++, T_SEND_ACK, send_ack(s.trace, 0)));
        second.to_engine(reliable(id++, T_RESPONSE, response(s.trace, 0, 1)));
      }
    }
    EXPECT_EQ(kept, 1);
  }
  for (const auto &entry : fs::directory_iterator(fs::path(dir) / "persist")) ADD_FAILURE() << entry.path();
  fs::remove_all(dir);
}

}  // namespace
