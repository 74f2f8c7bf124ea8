// The value-service request pool in the engine linked into this test, with a
// site controller on real loopback UDP: a receipt whose TOTAL line asks the
// value service prints the voucher it returns, or the failure blocks when no
// answer comes; responses are told back as used or unused; the pool's edge
// cases; the field resolver's order; and random parameter texts and field
// names that leave the next receipt whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/blocks/datablocks.h"
#include "app/printer/printer.h"
#include "app/receipt/chit.h"
#include "app/receipt/trandata.h"
#include "app/trigger/trigger.h"
#include "app/value/fields.h"
#include "app/value/vvm_params.h"
#include "app/value/vvm_pool.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "common/wall_clock.h"
#include "enginehost/files.h"
#include "host_messages.h"
#include "imagebuild/imagebuild.h"
#include "net/linked_engine.h"
#include "net/service_wire.h"
#include "support/properties.h"

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;
using config_files::Block;
using namespace sitepeer;
using namespace std::string_literals;

constexpr uint32_t ENGINE_ID = 7;
constexpr uint8_t KIND_VALUE_SERVICE = 16;
constexpr uint8_t ESCAPED = 0x80;
constexpr uint8_t VOUCHER_OK = 8, VOUCHER_INVALID = 9, VOUCHER_NETFAIL = 11;
const std::string CUT = receipts::partial_cut(0);

const std::string VOUCHER_REQUEST =
    "vvm.key=V1\r\nvvm.request.command=GET_VOUCHER\r\nvvm.vendor=5\r\nvvm.context=VOUCHER\r\n"
    "vvm.result_ok=VOUCHER_OK\r\nvvm.result_fail=VOUCHER_INVALID\r\nvvm.result_tx_fail=VOUCHER_NETFAIL\r\n"
    "vvm.request.isTransient=0\r\nvvm.reversal_event=VOUCHER_BACK\r\nstore=$setup.position\r\nline=\"TOTAL\"\r\n";

using receipts::receipt;

using receipts::count_of;

object_t *map_of(std::initializer_list<std::pair<const char *, const char *>> fields) {
  object_t *m = object_new_map();
  for (auto [k, v] : fields) object_map_add_string(m, k, v);
  return m;
}

// A TOTAL line asks for a voucher and prints it, or why there is none; USED
// and DISPOSE lines report it used or drop it; the reversal event prints;
// FIELDS prints what the response and the request held.
host_messages::EngineSetup voucher_setup() {
  host_messages::EngineSetup s;
  s.triggers = {
      tf::text(1, u"TOTAL",
               {tf::after_block(1), tf::after_block(2, VOUCHER_OK), tf::after_block(3, VOUCHER_NETFAIL),
                tf::after_block(4, VOUCHER_INVALID)}),
      tf::text(2, u"USED", {tf::after_block(5)}),
      tf::text(3, u"DISPOSE", {tf::after_block(6)}),
      tf::with_kind(tkevent, 4, u"VOUCHER_BACK", {tf::after_block(7)}),
      tf::text(5, u"FIELDS", {tf::after_block(8)}),
  };
  s.blocks = {
      {1, VOUCHER_REQUEST, "", KIND_VALUE_SERVICE},
      {2, "Voucher \xFF\x00V1:code\0\n"s, "", ESCAPED},
      {3, "No voucher (\xFF\x00V1::resultname\0)\n"s, "", ESCAPED},
      {4, "Invalid \xFF\x00V1::err_detail\0\n"s, "", ESCAPED},
      {5, "vvm.key=V1\r\nvvm.action=USED\r\n", "", KIND_VALUE_SERVICE},
      {6, "vvm.key=V1\r\nvvm.action=DISPOSE\r\n", "", KIND_VALUE_SERVICE},
      {7, "[BACK]"},
      {8, "\xFF\x00V1:*\0\xFF\x00V1::request.*\0"s, "", ESCAPED},
  };
  return s;
}

class ValueService : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    fake_now = utc(2026, 3, 4, 5, 6, 7);
    rtc_set_wall_clock(fake_wall_clock);
  }
  void TearDown() override {
    e_.reset();
    rtc_set_wall_clock(nullptr);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start(const host_messages::EngineSetup &s, const std::vector<std::pair<std::string, std::string>> &params = {}) {
    dir_ = (fs::temp_directory_path() / ("vvm_pool_" + std::to_string(getpid()))).string() + "/";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(write_image(s, params));
    enginehost::Options options;
    options.data_dir = dir_;
    options.pos_id = ENGINE_ID;
    e_ = std::make_unique<LinkedEngine>(options);
    e_->run(200);
    e_->bring_up();
    e_->host().output(1).clear();
  }

  // The setup's image, with site parameters, where the engine loads it.
  bool write_image(const host_messages::EngineSetup &s,
                   const std::vector<std::pair<std::string, std::string>> &params) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/control.rfs", escpos::receipt_printer_table()},
        {"/um_437", escpos::pc437_map_table()},
        {"/system.rfs", config_files::system_file(s.system)},
        {"/trigger.rfs", tf::file(s.triggers)},
        {"/data.rfs", config_files::data_file(s.blocks)},
        {"/params.rfs", config_files::params_file(params)},
    };
    fs::create_directories(dir_ + "data");
    return enginehost::write_file(dir_ + "data/config.img",
                                  imagebuild::stored_config(imagebuild::build_image(files), 1));
  }

  LinkedEngine &e() { return *e_; }
  std::string printed() {
    std::string out = e_->host().output(1);
    e_->host().output(1).clear();
    return out;
  }

  void answer(uint16_t type, const std::string &payload) { e_->to_engine(reliable(next_id_++, type, payload)); }

  // The next SEND of `method` after those seen so far; runs up to 2 s for it.
  Send next_send(const std::string &method) {
    for (int i = 0; i < 80 && sends_named(e_->service_messages, method).size() <= seen_sends_[method]; ++i)
      e_->run(25);
    std::vector<Send> s = sends_named(e_->service_messages, method);
    if (s.size() <= seen_sends_[method]) {
      ADD_FAILURE() << "no SEND of " << method;
      return Send{};
    }
    return s[seen_sends_[method]++];
  }

  void respond(const Send &s, int32_t track, uint8_t status, object_t *payload,
               const std::vector<std::string> &errors = {}) {
    answer(T_SEND_ACK, send_ack(s.trace, 0));
    answer(T_RESPONSE, response(s.trace, track, status, payload ? encoded(payload) : "", errors, !errors.empty()));
    e_->run(100);
  }

  // Every (track id, state) reported so far, once each (a report no one
  // acknowledges is repeated), in order.
  std::vector<std::pair<uint32_t, int>> reported() {
    std::vector<std::pair<uint32_t, int>> out;
    for (const ServiceMessage &m : e_->service_messages)
      if (m.type == T_REPORT)
        for (auto item : parse_report(m.payload).items)
          if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    return out;
  }

  // Every request the site controller has seen is refused: their sessions end.
  void refuse_all() {
    for (const ServiceMessage &m : e_->service_messages)
      if (m.type == T_SEND) answer(T_SEND_ACK, send_ack(parse_send(m.payload).trace, 1));
    e_->run(500);
  }

  // A value-service block run as the filter runs it: the key to wait for.
  static std::string run_block(const std::string &text, int *context = nullptr) {
    char key[64];
    int ctx = -1;
    vvm_pool_process_vvm_request(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()),
                                 key, sizeof key, 0, 0, &ctx, nullptr);
    if (context) *context = ctx;
    return key;
  }

  static std::string field(const char *key, const char *name) {
    char buffer[64];
    return vvm_pool_get_u(key, name, buffer, sizeof buffer, 0) ? buffer : "<none>";
  }

  std::unique_ptr<LinkedEngine> e_;
  std::string dir_;
  uint16_t next_id_ = 1;
  std::map<std::string, size_t> seen_sends_;
};

TEST_F(ValueService, VoucherFromTheSiteControllerPrintsAfterTheTotalLine) {
  start(voucher_setup());
  e().host().feed(0, receipt({"Milk 1.15", "TOTAL 1.15", "Thanks"}));
  const Send s = next_send("GET_VOUCHER");
  EXPECT_EQ(s.target, 5);
  EXPECT_EQ(s.logical, std::to_string(ENGINE_ID));
  EXPECT_EQ(s.lifetime, VVM_DEFAULT_TIMEOUT);
  EXPECT_EQ(s.priority, SERVICE_PRIORITY_HIGH);
  EXPECT_EQ(s.modifiers, 0u) << "not transient, nothing else set";
  EXPECT_EQ(s.payload, encoded(map_of({{"store", "7"}, {"line", "TOTAL"}})));
  e().run(1000);
  EXPECT_EQ(printed(), "Milk 1.15\nTOTAL 1.15\n") << "the receipt waits for the answer";

  respond(s, 9, 1, map_of({{"code", "VCH-123"}}));
  e().run(2500);
  const std::string out = printed();
  EXPECT_EQ(out.substr(0, out.find(CUT) + CUT.size()), "Voucher VCH-123\nThanks\n" + CUT);
  // The receipt ended with the response never reported used: it is given
  // back, and its reversal event runs once.
  EXPECT_EQ(count_of(out, "[BACK]"), 1u) << out;
  e().run(2500);
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{9, SERVICE_STATE_UNUSED}}));
  EXPECT_EQ(vvm_pool_getresult("V1"), -1) << "the pool is emptied with the receipt";
}

TEST_F(ValueService, AnsweredVoucherReportedUsedIsNeverReversed) {
  start(voucher_setup());
  e().host().feed(0, receipt({"TOTAL 2.00", "FIELDS", "USED", "Thanks"}));
  respond(next_send("GET_VOUCHER"), 11, 1, map_of({{"code", "VCH-9"}}));
  e().run(5000);
  const std::string out = printed();
  EXPECT_EQ(out, "TOTAL 2.00\nVoucher VCH-9\nFIELDS\ncode = VCH-9\r\nstore = 7\r\nline = TOTAL\r\nUSED\nThanks\n" + CUT)
      << "the response's fields, then the request's, one line each";
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{11, SERVICE_STATE_USED}}));
}

TEST_F(ValueService, DisposeRaisesTheReversalEventExactlyOnce) {
  start(voucher_setup());
  e().host().feed(0, receipt({"TOTAL 2.00", "DISPOSE", "Thanks"}));
  respond(next_send("GET_VOUCHER"), 12, 1, map_of({{"code", "VCH-7"}}));
  e().run(5000);
  const std::string out = printed();
  EXPECT_EQ(count_of(out, "[BACK]"), 1u) << out;
  EXPECT_LT(out.find("[BACK]"), out.find(CUT)) << "raised at the DISPOSE line, not again at the receipt's end";
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{12, SERVICE_STATE_UNUSED}}));
}

TEST_F(ValueService, NoAnswerPrintsTheFailureBlocksAfterTheTimeOut) {
  start(voucher_setup());
  e().host().feed(0, receipt({"Milk 1.15", "TOTAL 1.15", "Thanks"}));
  next_send("GET_VOUCHER");
  e().run(14000);
  EXPECT_EQ(printed(), "Milk 1.15\nTOTAL 1.15\n") << "still waiting within the request's 15 s";
  e().run(3000);
  EXPECT_EQ(printed(), "No voucher (VOUCHER FAIL)\nThanks\n" + CUT);
  EXPECT_TRUE(reported().empty()) << "nothing to give back";
}

TEST_F(ValueService, RefusedVoucherPrintsItsErrorAndIsToldUnused) {
  start(voucher_setup());
  e().host().feed(0, receipt({"TOTAL 3.00", "Thanks"}));
  respond(next_send("GET_VOUCHER"), 13, 0, map_of({{"code", "IGNORED"}}), {"vvm", "REFUSED", "expired"});
  e().run(3000);
  EXPECT_EQ(printed(), "TOTAL 3.00\nInvalid expired\nThanks\n" + CUT);
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{13, SERVICE_STATE_UNUSED}}));
}

TEST_F(ValueService, WithoutTheLinkTheRequestFailsAtOnce) {
  start(voucher_setup());
  e().answer_pings = false;
  e().run(16000);  // the link goes down
  e().host().feed(0, receipt({"TOTAL 1.00"}));
  e().run(2500);
  EXPECT_EQ(printed(), "TOTAL 1.00\nNo voucher (VOUCHER FAIL)\n" + CUT);
}

TEST_F(ValueService, SameKeyTwiceGivesTheFirstResponseBack) {
  host_messages::EngineSetup s;
  s.triggers = {tf::with_kind(tkevent, 1, u"K_BACK", {tf::after_block(1)})};
  s.blocks = {{1, "[K]"}};
  start(s);
  const std::string text =
      "vvm.key=K\r\nvvm.method=M\r\nvvm.request.isTransient=0\r\nvvm.reversal_event=K_BACK\r\nn=1\r\n";
  int context = -1;
  EXPECT_EQ(run_block(text, &context), "K");
  EXPECT_EQ(context, VVM_CTX_STOCK);
  respond(next_send("M"), 21, 1, map_of({{"v", "first"}}));
  EXPECT_EQ(vvm_pool_getresult("K"), 1);
  EXPECT_EQ(field("K", ":may_reverse"), "1");
  EXPECT_EQ(field("K", "v"), "first");

  run_block(text);
  EXPECT_EQ(vvm_pool_getresult("K"), 0) << "the new request waits";
  EXPECT_EQ(field("K", "v"), "<none>");
  e().run(2500);
  EXPECT_EQ(printed(), "[K]");
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{21, SERVICE_STATE_UNUSED}}));
  EXPECT_EQ(next_send("M").target, 0);
}

TEST_F(ValueService, ResponsesBecomeResultsAndStatusValues) {
  start({});
  // Status 0: the refusal result, with its fields still readable.
  run_block("vvm.key=Z\r\nvvm.method=M\r\nvvm.request.wait=0\r\nvvm.request.isTransient=0\r\n");
  respond(next_send("M"), 31, 0, map_of({{"why", "closed"}}), {"src", "type", "detail"});
  EXPECT_EQ(vvm_pool_getresult("Z"), 2);
  EXPECT_EQ(field("Z", "why"), "closed");
  EXPECT_EQ(field("Z", ":status"), "0");
  EXPECT_EQ(field("Z", ":err_source") + field("Z", ":err_type") + field("Z", ":err_detail"), "srctypedetail");
  EXPECT_EQ(field("Z", ":may_reverse"), "0") << "a refusal is told unused at once";

  // A result map decides; a value it lacks leaves the good result.
  const std::string mapped = "vvm.method=M\r\nvvm.result_map=state\r\nVOUCHER_USED=U\r\nvvm.result_map\r\n"
                             "vvm.result_ok=VOUCHER_OK\r\n";
  run_block("vvm.key=MAP1\r\n" + mapped);
  respond(next_send("M"), 0, 1, map_of({{"state", "U"}}));
  EXPECT_EQ(vvm_pool_getresult("MAP1"), 10);
  EXPECT_EQ(field("MAP1", ":resultname"), "VOUCHER USED");
  run_block("vvm.key=MAP2\r\n" + mapped);
  respond(next_send("M"), 0, 1, map_of({{"state", "other"}}));
  EXPECT_EQ(vvm_pool_getresult("MAP2"), 8);

  // Transient (the default): told used at once, nothing left to reverse.
  run_block("vvm.key=T\r\nvvm.method=M\r\nx=req value\r\n");
  respond(next_send("M"), 33, 1, map_of({{"a", "b"}}));
  EXPECT_EQ(field("T", ":may_reverse"), "0");
  EXPECT_EQ(field("T", ":request.x"), "req value");
  EXPECT_EQ(field("T", ":request.absent"), "<none>");
  EXPECT_EQ(field("T", ":result"), "1");
  EXPECT_EQ(field("T", ":nonsense"), "<none>");
  EXPECT_EQ(field("NOKEY", ":result"), "<none>");
  e().run(2500);
  EXPECT_EQ(reported(), (std::vector<std::pair<uint32_t, int>>{{31, SERVICE_STATE_UNUSED}}))
      << "a transient response is settled with its answer and never reported";

  // Default options after a time-out: the send failure's name.
  run_block("vvm.key=S\r\nvvm.method=M\r\nvvm.request.timeout=1\r\n");
  next_send("M");
  e().run(1500);
  EXPECT_EQ(field("S", ":resultname"), "FAIL");
  vvm_pool_setresult("S", "STOCK_OUT");
  EXPECT_EQ(vvm_pool_getresult("S"), 3);
  vvm_pool_setresult("S", "NO_SUCH");
  EXPECT_EQ(vvm_pool_getresult("S"), 3) << "an unknown name is no result";
  EXPECT_TRUE(e().host().has_debug_line("Error : VVM result name unknown - NO_SUCH"));
}

TEST_F(ValueService, ANotifyIsNeverPooledAndItsAnswerTouchesNoEntry) {
  start({});
  EXPECT_EQ(run_block("vvm.key=N\r\nvvm.method=NOTE\r\nvvm.action=NOTIFY\r\nvvm.vendor=4\r\nmsg=hi\r\n"), "")
      << "a notify never blocks";
  const Send note = next_send("NOTE");
  EXPECT_EQ(note.lifetime, 999u);
  EXPECT_EQ(note.modifiers, 0x11u) << "one-way and persistent, in the wire's bit order";
  EXPECT_EQ(vvm_pool_getresult("N"), -1);

  // A request not sent yet when the notify's answers come (user value 0):
  // they must not take it for their own.
  const std::string waiting = "vvm.key=W\r\nvvm.method=WAITING\r\nvvm.request.wait=0\r\n";
  run_block(waiting);
  EXPECT_EQ(vvm_pool_DataCallback(nullptr, SERVICE_RESULT_FAILED, nullptr), SERVICE_STATE_UNUSED);
  service_response_t answer_to_notify{0, 5, 1, nullptr, nullptr};
  EXPECT_EQ(vvm_pool_DataCallback(nullptr, SERVICE_RESULT_RESPONSE, &answer_to_notify), SERVICE_STATE_UNUSED);
  EXPECT_EQ(vvm_pool_getresult("W"), 0);
  answer(T_SEND_ACK, send_ack(note.trace, 1));  // and the real one, refused
  e().run(25);
  const Send w = next_send("WAITING");
  EXPECT_EQ(vvm_pool_getresult("W"), 0) << "sent and waiting, not failed";
  respond(w, 0, 1, map_of({{"ok", "1"}}));
  EXPECT_EQ(vvm_pool_getresult("W"), 1);
  EXPECT_EQ(vvm_pool_getresult("N"), -1);
}

TEST_F(ValueService, TheKeyToWaitForIsHandedBackOnlyWhereItFits) {
  start({});
  const std::string block = "vvm.key=BLK\r\nvvm.action=BLOCK\r\nvvm.context=LOYALTY\r\n";
  struct Case {
    int size;
    std::string key;
    int context;
  };
  for (const Case &c : {Case{64, "BLK", VVM_CTX_LOYALTY_ENQUIRY}, Case{4, "BLK", VVM_CTX_LOYALTY_ENQUIRY},
                        Case{3, "", VVM_CTX_NONE}, Case{0, "u", VVM_CTX_NONE}, Case{-1, "u", VVM_CTX_NONE}}) {
    char key[8] = "u";
    int context = -1;
    vvm_pool_process_vvm_request(reinterpret_cast<const uint8_t *>(block.data()),
                                 static_cast<uint32_t>(block.size()), key, c.size, 0, 0, &context, nullptr);
    EXPECT_EQ(std::string(key), c.key) << c.size;
    EXPECT_EQ(context, c.context) << c.size;
  }
  EXPECT_EQ(vvm_pool_getresult("BLK"), -1) << "a BLOCK action only waits; it sends nothing";
}

TEST(ValueServiceRequests, NumbersSkipTheTwoThatMeanUnsentAndFinished) {
  EXPECT_EQ(vvm_pool_next_request_id(0), 1u);
  EXPECT_EQ(vvm_pool_next_request_id(41), 42u);
  EXPECT_EQ(vvm_pool_next_request_id(0xFFFFFFFD), 0xFFFFFFFEu);
  EXPECT_EQ(vvm_pool_next_request_id(0xFFFFFFFE), 1u);
  EXPECT_EQ(vvm_pool_next_request_id(0xFFFFFFFF), 1u);
}

TEST_F(ValueService, FieldNamesResolveInOrder) {
  start({}, {{"shop", "Main street"}});
  run_block("vvm.key=K\r\nvvm.method=M\r\np=req\r\n");
  respond(next_send("M"), 0, 1, map_of({{"f", "pool"}, {"price", "12.50 EUR"}, {"shared", "pool"}}));
  trandata_put_utf8_utf8("t", "tran", false, true, -1);
  trandata_put_utf8_utf8("shared", "tran", false, true, -1);
  trandata_put_utf8_utf8("num", "42", false, true, -1);
  trandata_put_utf8_utf8(":t", "colon first", false, true, -1);
  trandata_put_utf8_utf8("K:f", "never", false, true, -1);
  properties_set("site.name", "Shop 1");
  properties_set("link.key", "SECRET1");
  properties_set("api_token", "SECRET2");
  properties_set("vvm.apiKey", "SECRET3");
  vtable_t *params = vtable_create();
  vtable_add_utf8(params, "a", "job");
  vtable_add_utf8(params, "shared", "job");
  const uint8_t actions[] = {0, 0};  // an empty list: the job is there for its parameters
  chitq_chit_t *job = chitq_chit_create(actions, params);
  printerChit(job);

  struct Case {
    const char *name;
    const char *format;
    int size;
    bool found;
    std::string text;
  };
  const Case cases[] = {
      {"a", nullptr, 64, true, "job"},
      {"shared", nullptr, 64, true, "job"},  // the job's parameters first
      {"K:f", nullptr, 64, true, "pool"},
      {"K:price#", nullptr, 64, true, "1250"},
      {"K::request.p", nullptr, 64, true, "req"},
      {"K::resultname", nullptr, 64, true, "OK"},
      {"K:missing", nullptr, 64, false, ""},
      {"NOKEY:f", nullptr, 64, false, ""},
      {"t", nullptr, 64, true, "tran"},
      {":t", nullptr, 64, true, "colon first"},
      {"num", "%5ld", 64, true, "   42"},
      {"num", "%250ld", 8, true, "     42"},   // width held to what fits
      {"num", "%0999.999d", 6, true, "00042"},
      {"t", nullptr, 3, true, "tr"},
      {"a#", nullptr, 64, true, "0"},
      {"setup.position", nullptr, 64, false, "7"},
      {"setup.position", "%5d", 64, false, "7"},
      {"properties.site.name", nullptr, 64, false, "Shop 1"},
      {"properties.link.key", nullptr, 64, false, ""},
      {"properties.api_token", nullptr, 64, false, ""},
      {"properties.vvm.apiKey", nullptr, 64, false, ""},
      {"properties.absent", nullptr, 64, false, ""},
      {"env.time_local", nullptr, 20, true, "2026-03-04T05:06:07"},
      {"env.time_local", nullptr, 19, false, ""},
      {"env.time_utc", nullptr, 21, true, "2026-03-04T05:06:07Z"},
      {"env.param.shop", nullptr, 64, true, "Main street"},
      {"env.param.shop", nullptr, 11, false, ""},
      {"env.param.none", nullptr, 64, false, ""},
      {"env.duplicate", nullptr, 64, true, "0"},
      {"env.nothing", nullptr, 64, false, ""},
      {"#", nullptr, 64, false, ""},
      {"", nullptr, 64, false, ""},
  };
  for (const Case &c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    const bool found = lookup_field_value(c.name, c.format, buffer, c.size, 0);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(std::string(buffer), c.text) << c.name << " " << (c.format ? c.format : "");
  }
  EXPECT_TRUE(e().host().has_debug_line("Error : Invalid env param - env.time_local"));
  char heap[12];
  EXPECT_TRUE(lookup_field_value("env.heap", nullptr, heap, sizeof heap, 0));
  EXPECT_GT(std::atol(heap), 0);
  char untouched = 'u';
  EXPECT_FALSE(lookup_field_value("a", nullptr, &untouched, 0, 0));
  EXPECT_EQ(untouched, 'u') << "a buffer of no size is never written";
  EXPECT_FALSE(vvm_pool_get_u("K", "f", &untouched, 0, 0));
  EXPECT_FALSE(get_env_by_name("duplicate", &untouched, 0));
  EXPECT_EQ(untouched, 'u');
  const std::u16string key = u"K", name = u"f";
  char wide[8];
  EXPECT_TRUE(vvm_pool_get_w(reinterpret_cast<const xwchar_t *>(key.c_str()),
                             reinterpret_cast<const xwchar_t *>(name.c_str()), wide, sizeof wide, 0));
  EXPECT_STREQ(wide, "pool");
  printerChit(nullptr);
  chitq_chit_destroy(job);
}

// Random and mutated parameter texts and field names, straight into the
// parser and the resolver, with pool entries waiting and answered between:
// nothing breaks, and the next receipt prints whole with its voucher.
TEST_F(ValueService, RandomParameterTextsAndFieldNamesLeaveTheNextReceiptWhole) {
  start(voucher_setup());
  std::mt19937 rng(20261214);
  const std::string seeds[] = {
      VOUCHER_REQUEST,
      "multiitem=item PRINTER\r\ncode=$$stockcode\r\nqty=$$quantity#\r\nkind=sale\r\nmultiend\r\n",
      "arrayitem=l PARSED line\r\narrayitem=c V1 code#\r\n",
      "vvm.result_map=state\r\nVOUCHER_OK=A\r\nA=B\r\nvvm.result_map\r\n",
      "vvm.key=R1\r\nvvm.action=DISPOSE\r\nv=\"a\\\"b\\",
      "multiitem=r V1\r\n" + [] {
        std::string t;
        for (int i = 0; i < 40; ++i) t += "f" + std::to_string(i) + "=$$code" + (i % 2 ? "#" : "") + "\r\n";
        return t;
      }() + "multiend\r\n",
  };
  constexpr char meaningful[] = "=\r\n\"\\$#: .vvm[]multiitemarrayitemend_resultkeyPRINTERPARSEDOTHER%0123456789";
  const std::string alphabet(meaningful, sizeof meaningful - 1);
  const char *name_seeds[] = {"V1:code", "V1::request.store", "V1::resultname", "env.time_local", "env.param.",
                              "properties.site", "setup.position", "K:%", ":x#", "total#"};
  auto mutate = [&](std::string s, size_t max) {
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) {
      const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, 1, rng() % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng())); break;
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
        case 2: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
        default: s.insert(at, s.substr(0, rng() % (s.size() + 1))); break;
      }
    }
    if (s.size() > max) s.resize(max);
    return s;
  };
  respond(Send{}, 0, 1, nullptr);  // stray answers for no request
  for (int round = 0; round < 3; ++round) {
    run_block(VOUCHER_REQUEST);
    respond(next_send("GET_VOUCHER"), 40 + round, 1, map_of({{"code", "VCH-1"}, {"state", "A"}}));
    for (int i = 0; i < 600; ++i) {
      std::string text = rng() % 4 ? mutate(seeds[rng() % std::size(seeds)], VVM_PARAM_TEXT_MAX + 8) : "";
      while (text.empty() && text.size() < rng() % 300) text.push_back(static_cast<char>(rng()));
      char key[64];
      int size = static_cast<int>(rng() % (sizeof key + 1));
      vvm_param_block_t *block = make_param_block(reinterpret_cast<const uint8_t *>(text.data()),
                                                  static_cast<uint32_t>(text.size()), key, size, 0, 0);
      vvm_param_block_destroy(block);
      if (rng() % 8 == 0) run_block(text);
      const std::string name = mutate(name_seeds[rng() % std::size(name_seeds)], 300);
      char value[64];
      lookup_field_value(name.c_str(), rng() % 2 ? "%12.3ld" : nullptr, value, static_cast<int>(rng() % 65), 0);
    }
    e().run(200);
  }
  vvm_pool_dispose(nullptr);
  refuse_all();
  e().run(2500);
  printed();
  seen_sends_.clear();
  seen_sends_["GET_VOUCHER"] = sends_named(e().service_messages, "GET_VOUCHER").size();
  e().host().feed(0, receipt({"Milk 1.15", "TOTAL 1.15", "USED", "Thanks"}));
  respond(next_send("GET_VOUCHER"), 99, 1, map_of({{"code", "VCH-LAST"}}));
  e().run(3000);
  EXPECT_EQ(printed(), "Milk 1.15\nTOTAL 1.15\nVoucher VCH-LAST\nUSED\nThanks\n" + CUT);
}

}  // namespace
