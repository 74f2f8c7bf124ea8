// What the engine asks of the site controller once the link is up and what
// it does with the answers: the property upload and change sets, command
// polling and probes, state reports, the log upload and the time setting,
// all over real loopback UDP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/logger.h"
#include "bsp/rtc.h"
#include "common/wall_clock.h"
#include "linked_engine.h"
#include "service_wire.h"
#include "support/blob.h"
#include "support/properties.h"
#include "support/report.h"

namespace {

namespace fs = std::filesystem;
using namespace sitepeer;

object_t *decode(const std::string &bytes) {
  object_t *v = nullptr;
  uint32_t len = static_cast<uint32_t>(bytes.size());
  return object_deserialize(&v, reinterpret_cast<const uint8_t *>(bytes.data()), &len) == 0 ? v : nullptr;
}

// Every file below `dir`.
std::set<std::string> files_under(const fs::path &dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.insert(it->path().string());
  }
  return files;
}

std::string text_of(object_t *map, const char *key) {
  const char *t = object_get_string(object_map_get(map, key));
  return t ? t : "(none)";
}

// A folder of the test's own holding the engine's data directory: a name
// that escaped the data directory would land in it, not in a folder other
// programs share.
struct own_folder {
  own_folder() {
    std::string tmpl = (fs::temp_directory_path() / "remote-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~own_folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  enginehost::Options data_inside() const {
    enginehost::Options options;
    options.data_dir = (path / "data").string();
    return options;
  }
  fs::path path;
};

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = utc(2026, 3, 4, 5, 6, 7);
    rtc_set_wall_clock(fake_wall_clock);
  }
  void TearDown() override { rtc_set_wall_clock(nullptr); }

  std::vector<Send> sends(const std::string &method) { return sends_named(e.service_messages, method); }

  void server(uint16_t type, const std::string &payload) { e.to_engine(reliable(next_id_++, type, payload)); }

  // Accepts a request and answers it with `payload` (taken) and `status`.
  void answer(const Send &s, object_t *payload, uint8_t status = 1) {
    server(T_SEND_ACK, send_ack(s.trace, 0));
    server(T_RESPONSE, response(s.trace, 0, status, payload ? encoded(payload) : ""));
  }

  object_t *map_of(std::initializer_list<std::pair<const char *, const char *>> fields) {
    object_t *m = object_new_map();
    for (const auto &[k, v] : fields) object_map_add_string(m, k, v);
    return m;
  }

  own_folder folder_;
  LinkedEngine e{folder_.data_inside()};
  uint16_t next_id_ = 1;
};

TEST_F(Remote, PropertiesGoUpOncePerLinkUp) {
  e.bring_up();
  e.run(1000);
  std::vector<Send> put = sends("putProperties");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].modifiers, 0x09u) << "one-way and transient";
  object_t *payload = decode(put[0].payload);
  EXPECT_EQ(text_of(object_map_get(payload, "properties"), "bypass.mode"), "PORT");
  object_destroy(payload);

  e.answer_pings = false;
  e.run(17000);
  ASSERT_EQ(e.host().slave().slave_net_active(), 0);
  e.answer_pings = true;
  e.bring_up();
  e.run(1000);
  EXPECT_EQ(sends("putProperties").size(), 2u) << "again after the link came back";
}

TEST_F(Remote, CommandsArePolledAndRunAndChangeSetsAreFetchedUntilEmpty) {
  e.bring_up();
  e.run(100);
  std::vector<Send> polls = sends("getCommand");
  ASSERT_EQ(polls.size(), 1u) << "the first poll goes as soon as the link is up";
  EXPECT_EQ(polls[0].payload, "") << "no token held yet";
  object_t *cmd = map_of({{"token", "t1"}, {"command", "UPDATE_PROPERTIES"}});
  answer(polls[0], cmd);
  e.run(100);

  std::vector<Send> change = sends("getPropertiesChangeSet");
  ASSERT_EQ(change.size(), 1u);
  std::set<std::string> before = files_under(folder_.path);
  object_t *set = object_new_map();
  object_t *changes = map_of({{"printer.aisle", "7"}, {"../../escaped", "x"}, {"..", "y"}, {"a/../../b", "z"}});
  object_map_add(set, "changes", changes);
  answer(change[0], set);
  e.run(100);
  EXPECT_STREQ(properties_get("printer.aisle"), "7");
  change = sends("getPropertiesChangeSet");
  ASSERT_EQ(change.size(), 2u) << "a change set is followed by the next request";
  answer(change[1], object_new_map());
  e.run(1000);
  EXPECT_EQ(sends("getPropertiesChangeSet").size(), 2u) << "an empty set ends the loop";
  std::string registry = (fs::path(e.host().data_dir()) / "registry").string() + "/";
  for (const std::string &f : files_under(folder_.path))
    if (!before.count(f)) {
      EXPECT_EQ(f.rfind(registry, 0), 0u) << f << " lies outside the registry";
    }

  // 250 ms after a command, with the token.
  polls = sends("getCommand");
  ASSERT_EQ(polls.size(), 2u);
  object_t *token = decode(polls[1].payload);
  EXPECT_EQ(text_of(token, "token"), "t1");
  object_destroy(token);
  answer(polls[1], map_of({{"command", "NO_SUCH_COMMAND"}}));  // no token: it is dropped
  e.run(400);
  polls = sends("getCommand");
  ASSERT_EQ(polls.size(), 3u) << "an unknown command is answered unused, and the next poll follows soon";
  EXPECT_EQ(polls[2].payload, "");
  answer(polls[2], object_new_map());
  e.run(5000);
  EXPECT_EQ(sends("getCommand").size(), 3u) << "no command: the next poll in 60 s";
  server(11, "");  // a probe
  e.run(100);
  EXPECT_EQ(sends("getCommand").size(), 4u) << "a probe has the engine ask at once";
}

TEST_F(Remote, StateIsReportedEveryTenSecondsAndTheAnswerSetsTheLogClasses) {
  properties_set("bypass.enabled", "false");
  properties_set("bypass.mode", "APPLICATION");
  e.bring_up();
  e.run(100);
  std::vector<Send> states = sends("updateState");
  ASSERT_EQ(states.size(), 1u);
  object_t *m = decode(states[0].payload);
  EXPECT_EQ(text_of(m, "mode"), "NORMAL") << "bypass is off whatever its mode";
  EXPECT_EQ(text_of(m, "version"), "5.0.5");
  EXPECT_EQ(text_of(m, "hardware"), "2.1.0");
  EXPECT_EQ(text_of(m, "label"), "1");
  EXPECT_EQ(text_of(m, "aisle"), "???");
  EXPECT_TRUE(object_is_type(object_map_get(m, "debug"), OBJ_TYPE_INTEGER));
  object_destroy(m);

  object_t *reply = object_new_map();
  object_map_add(reply, "debug", object_new_integer(LOG_F_TRACE | LOG_F_PRN));
  answer(states[0], reply);
  e.run(100);
  EXPECT_EQ(logger_get_flags(), LOG_F_TRACE | LOG_F_PRN);
  e.run(9000);  // the first report went some 200 ms after the link came up
  EXPECT_EQ(sends("updateState").size(), 1u);
  e.run(400);
  EXPECT_EQ(sends("updateState").size(), 2u);
}

TEST_F(Remote, LogUploadKeepsItsRecordsUntilTheServerTakesThem) {
  e.bring_up();
  ASSERT_GT(blob_used(), 0u) << "the power-up record waits";
  e.run(10100);
  std::vector<Send> up = sends("putBlob");
  ASSERT_EQ(up.size(), 1u);
  uint16_t held = blob_used();
  answer(up[0], nullptr, 0);  // status 0: not taken
  e.run(100);
  EXPECT_EQ(blob_used(), held);
  e.run(10100);
  up = sends("putBlob");
  ASSERT_EQ(up.size(), 2u);
  object_t *payload = decode(up[1].payload);
  EXPECT_EQ(object_get_blob_len(object_map_get(payload, "blob")), held);
  object_destroy(payload);
  answer(up[1], nullptr, 1);
  e.run(100);
  EXPECT_LT(blob_used(), held);
}

std::vector<std::pair<int, std::string>> reports_given;

void on_report(void *, int status, object_t *report) {
  const char *t = object_get_string(report);
  reports_given.emplace_back(status, t ? t : "");
}

TEST_F(Remote, AServerReportEndsInOneCallback) {
  e.bring_up();
  reports_given.clear();
  ASSERT_EQ(report_request(on_report, nullptr), 0);
  e.run(100);
  std::vector<Send> asked = sends("getReport");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].lifetime, 10u);
  object_t *payload = object_new_map();
  object_map_add_string(payload, "report", "all well");
  answer(asked[0], payload);
  e.run(100);
  EXPECT_EQ(reports_given, (std::vector<std::pair<int, std::string>>{{REPORT_SUCCESS, "all well"}}));

  reports_given.clear();
  ASSERT_EQ(report_request(on_report, nullptr), 0);
  e.run(9800);
  EXPECT_TRUE(reports_given.empty());
  e.run(400);
  EXPECT_EQ(reports_given, (std::vector<std::pair<int, std::string>>{{REPORT_FAILURE, ""}})) << "timed out";
  e.run(2000);
  EXPECT_EQ(reports_given.size(), 1u);
}

TEST_F(Remote, TimeSetMovesTheEngineClock) {
  e.bring_up();
  // sec, min, hour, wday, mday, yday (2), month 1-12, year (2)
  const std::string stamp_utc("\x1e\x2d\x0e\x03\x05\x3f\x00\x03\xea\x07", 10);
  const std::string stamp_local("\x1e\x2d\x0f\x03\x05\x3f\x00\x03\xea\x07", 10);
  server(4, stamp_utc + stamp_local.substr(0, 9));  // short: ignored
  e.run(100);
  rtc_t local{};
  rtc_localtime(&local);
  EXPECT_NE(local.min, 45);
  server(4, stamp_utc + stamp_local);
  e.run(100);
  rtc_localtime(&local);
  EXPECT_EQ(std::vector<int>({local.hour, local.min, local.sec, local.mday}), std::vector<int>({15, 45, 30, 5}));
}

}  // namespace
