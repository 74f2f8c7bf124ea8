// The script libraries tran and journ, called by scripts that the engine
// linked into this program runs: transaction fields by instance and table,
// rollback levels, products, value-service parameters as tables, and
// service requests whose payload is a script's table, as the engine keeps
// them for the site controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/trandata.h"
#include "app/trigger/trigfired.h"
#include "bsp/slavemain.h"
#include "common/bytes.h"
#include "linked_scripts.h"
#include "net/service_wire.h"
#include "script_image.h"
#include "scriptlet/lua_objects.h"
#include "scriptlet/scriptlet.h"
#include "support/service.h"

namespace {

using namespace linked_scripts;
using script_image::receipt;

constexpr uint16_t LIBRARY_BLOCK = 1;

// The value service's parameter text: options, literal parameters with
// indexed names, and one taken from the transaction data.
constexpr const char *VOUCHER_PARAMS =
    "vvm.key=V1\r\n"
    "vvm.request.command=GET_VOUCHER\r\n"
    "item[0].code=111\r\n"
    "item[0].qty=2\r\n"
    "item[1].code=222\r\n"
    "shop.name=Corner\r\n"
    "cashier=$cashier\r\n";

script_image::Extras extras() {
  script_image::Extras e;
  e.data = {{"GUID-PLAIN", "item[0].code=111\r\n"}};
  e.value_service = {{"GUID-VOUCHER", VOUCHER_PARAMS}};
  e.params = {{"shop", "Corner Shop"}};
  e.products = {{"GIFT", "[GIFT SEEN]\n"}};
  e.system = config_files::System{};
  e.system->parse_opts = PARSE_PRODUCT_SCAN;
  e.system->product_layout = u"dTqN\"X\"pN";
  return e;
}

// The tags of every block the engine holds apart from the interpreter's
// own, whose number changes with every run.
std::multiset<std::string> engine_blocks() {
  std::multiset<std::string> tags;
  for (const auto &[block, tag] : engine().live_blocks())
    if (tag.find("scriptlet_alloc") == std::string::npos) tags.insert(tag);
  return tags;
}

// Blocks held now that were not held at `before`, apart from the event
// log's records, held for upload.
std::vector<std::string> blocks_since(const std::multiset<std::string> &before) {
  const std::multiset<std::string> now = engine_blocks();
  std::vector<std::string> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  std::erase_if(added, [](const std::string &tag) { return tag.find("app/logger") != std::string::npos; });
  return added;
}

// Products added by a script, as a supermarket's long receipt records
// them; the first refusal is kept.
constexpr const char *ADD_MANY =
    "added = {refused = 'none'} for i = 1, 5000 do local ok, why = tran.add_product({d = 'S' .. i, q = '1', "
    "p = '0.99'}) if ok == false and added.refused == 'none' then added.refused = why end end";
// What the receipt's journal holds when its total is printed.
constexpr const char *COUNT_PRODUCTS =
    "local n = 0 while tran.get('jrnl.n', n) do n = n + 1 end "
    "counted = {n = n, first = tran.get('jrnl.d', 0), middle = tran.get('jrnl.d', 4999), "
    "added = tran.get('jrnl.d', 5000), last = tran.get('jrnl.d', -1), last_n = tran.get('jrnl.n', -1), "
    "total = tran.get('jrnl.t', 4999)}";

class ScriptTran : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool stored = false;
    if (!stored)
      store_image(script_image::files({{"ADD-PRODUCT",
                                        "tran.add_product({d = 'GIFT', q = '2', p = '1.50'}) "
                                        "seen = {n = tran.get('jrnl.n', 1), d = tran.get('jrnl.d', 1), "
                                        "t = tran.get('jrnl.t', 1), value = tran.get('item_value'), "
                                        "qty = tran.get('item_qty'), line = tran.get_line(1), "
                                        "after = tostring(tran.get_line(2))}",
                                        "GUID-ADD"},
                                       {"ADD-MANY", ADD_MANY, "GUID-MANY"},
                                       {"COUNT-PRODUCTS", COUNT_PRODUCTS, "GUID-COUNT"}},
                                      extras()),
                  1);
    stored = true;
    script("tran.rollback('ALL')");
  }

  // Both field tables as tran.get_fields lists them: "printer" entries, ";",
  // "other" entries, each "name=value"; "!" marks an element that is not a
  // table of exactly one pair.
  static std::string fields() {
    script("local function list(t) local out = {} for i, e in ipairs(t) do local n, k, v = 0 "
           "for name, value in pairs(e) do n = n + 1 k, v = name, value end "
           "out[i] = n == 1 and k .. '=' .. v or '!' end return table.concat(out, ',') end "
           "local f = tran.get_fields() out = {text = list(f.printer) .. ';' .. list(f.other)}");
    return field("out", "text");
  }
};

TEST_F(ScriptTran, SetAddsReplacesAndRemovesInstancesByItsFlags) {
  struct Step {
    const char *code;
    const char *fields;  // after the step
  };
  const Step steps[] = {
      {"tran.set('total', '9.99')", "total=9.99;"},  // printed by default
      {"tran.set('card', '1111', 0)", "total=9.99;card=1111"},
      {"tran.set('card', '2222', 0)", "total=9.99;card=2222"},  // replaces the first
      {"tran.set('card', '3333', 0, 1)", "total=9.99;card=2222,card=3333"},  // multi: one more
      {"tran.set('card', '4444', 0, 0, 1)", "total=9.99;card=2222,card=4444"},
      {"tran.set('card', '5555', 0, 1, 0)", "total=9.99;card=5555,card=4444"},  // multi with an instance sets it
      {"tran.set('card', '', 0, 0, 1)", "total=9.99;card=5555"},
      {"tran.set('card', 7, 0, 1) tran.set('card', 8, 0, 1)", "total=9.99;card=5555,card=7,card=8"},
      {"tran.set('card', '', 0)", "total=9.99;"},  // every instance
      {"tran.set('total', nil)", ";"},
      {"tran.set('x', {}) tran.set('x') tran.set({}, 'v') tran.set(nil, 'v') tran.set('x', true, 0)", ";"},
  };
  for (const Step &step : steps) {
    script(step.code);
    EXPECT_EQ(fields(), step.fields) << step.code;
  }
}

TEST_F(ScriptTran, GetResolvesFieldsAndGivesNoValueAtAllForAnUnknownOne) {
  script("tran.set('card', '1111', 0) tran.set('card', '2222', 0, 1) tran.set('card', 'printed', 1)");
  struct Case {
    const char *expression, *results;
  };
  const Case cases[] = {
      {"tran.get('card')", "1111"},  // the transaction table before the printed one
      {"tran.get('card', 1)", "2222"},
      {"tran.get('card', 2)", ""},
      {"tran.get('nosuch')", ""},  // not even nil
      {"tran.get('env.param.shop')", "Corner Shop"},
      {"tran.get('setup.position')", ""},  // the engine's id is written but not reported as a value
      {"tran.get()", ""},
      {"tran.get({})", ""},
      {"select('#', tran.get('nosuch'))", "0"},
  };
  for (const Case &c : cases) EXPECT_EQ(results(c.expression, LIBRARY_BLOCK), c.results) << c.expression;
}

TEST_F(ScriptTran, GetFieldsListsEachTableInOrderAsOnePairTables) {
  EXPECT_EQ(results("#tran.get_fields().printer, #tran.get_fields().other", LIBRARY_BLOCK), "0|0");
  script("tran.set('total', '9.99') tran.set('item', 'A', 1, 1) tran.set('item', 'B', 1, 1) "
         "tran.set('card', '1111', 0)");
  EXPECT_EQ(fields(), "total=9.99,item=A,item=B;card=1111") << "repeated names stay separate elements";
  EXPECT_EQ(results("tran.get_fields().printer[1].total, next(tran.get_fields().printer[1], 'total')",
                    LIBRARY_BLOCK),
            "9.99|nil");
}

// Fired triggers of printed lines and asynchronous ones, and a field in
// each table: what each level leaves.
TEST_F(ScriptTran, RollbackClearsByLevelMatchedExactly) {
  constexpr uint16_t PRINTED = 41, ASYNC = 42;
  struct Case {
    const char *call;
    bool printed_trigger, async_trigger, printed_field, other_field;
  };
  const Case cases[] = {
      {"tran.rollback()", true, false, true, true},
      {"tran.rollback('OTHER')", true, false, true, true},
      {"tran.rollback('PRINTED')", false, true, true, true},
      {"tran.rollback('PRINTED_DATA')", true, true, false, true},
      {"tran.rollback('ALL')", false, false, false, false},
      {"tran.rollback('printed')", true, true, true, true},
      {"tran.rollback('ALL ')", true, true, true, true},
      {"tran.rollback({})", true, true, true, true},
  };
  for (const Case &c : cases) {
    trigger_clear();
    triggerfired(-1, PRINTED, 3, 3, 1, 0);
    triggerfired(-1, ASYNC, TRIGGER_LINE_ASYNC, TRIGGER_TEXT_ASYNC, 1, 0);
    script("tran.set('total', '9.99') tran.set('card', '1111', 0)");
    script(c.call);
    EXPECT_EQ(hastriggerfired(PRINTED) >= 0, c.printed_trigger) << c.call;
    EXPECT_EQ(hastriggerfired(ASYNC) >= 0, c.async_trigger) << c.call;
    EXPECT_EQ(results("tran.get('total') ~= nil, tran.get('card') ~= nil", LIBRARY_BLOCK),
              std::string(c.printed_field ? "true" : "false") + "|" + (c.other_field ? "true" : "false"))
        << c.call;
  }
  trigger_clear();
}

// A product that a script adds is completed and recorded at once, after
// the printed product of the same receipt; the product triggers have run
// for the line by then, so only the printed one sets its trigger off.
TEST_F(ScriptTran, AddedProductIsRecordedAtOnceButSetsOffNoProductTrigger) {
  const std::string printed = print(receipt({"GIFT 1 X 5.00", "ADD-PRODUCT", "TOTAL 8.00"}));
  EXPECT_EQ(printed, receipt({"GIFT 1 X 5.00", "[GIFT SEEN]", "ADD-PRODUCT", "TOTAL 8.00"}));
  const std::vector<std::pair<const char *, const char *>> seen = {
      {"n", "2"}, {"d", "GIFT"}, {"t", "3.00"}, {"value", "300"}, {"qty", "2"}, {"line", "ADD-PRODUCT"}, {"after", "nil"}};
  for (const auto &[name, value] : seen) EXPECT_EQ(field("seen", name), value) << name;
}

// A long supermarket receipt is recorded whole: 5,000 products printed
// and parsed, then 5,000 added by a script, every one in the journal when
// the total is printed, and the receipt prints as it came.
TEST_F(ScriptTran, AReceiptOfThousandsOfProductsIsRecordedWhole) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 5000; ++i) lines.push_back("P" + std::to_string(i) + " 1 X " + std::to_string(i % 90 + 10) + ".50");
  lines.push_back("ADD-MANY");
  lines.push_back("TOTAL COUNT-PRODUCTS");
  const size_t mark = debug_mark();
  const std::string job = receipt(lines);
  EXPECT_EQ(print(job), job);
  EXPECT_EQ(field("added", "refused"), "none");
  const std::vector<std::pair<const char *, const char *>> counted = {
      {"n", "10000"}, {"first", "P1"},  {"middle", "P5000"}, {"added", "S1"},
      {"last", "S5000"}, {"last_n", "10000"}, {"total", "60.50"}};
  for (const auto &[name, value] : counted) EXPECT_EQ(field("counted", name), value) << name;
  EXPECT_TRUE(debug_since(mark, "not recorded").empty());
}

// The longest receipts seen, 10,000 products of 12 fields added in a loop,
// stay far from the bounds of the printed receipt's fields.
TEST_F(ScriptTran, TheLongestReceiptsSeenStayFarFromTheFieldBounds) {
  const std::string product = "{d = 'Organic whole milk 1 l, ' .. i, q = '1', p = '1.15', a = '1.15', t = '1.15', "
                              "rf = 'R' .. i, rbc = '4006381333931', x = '0.00', u = 'piece', v = '19', "
                              "g = 'dairy', c = 'C' .. i}";
  for (int from = 1; from <= 10000; from += 2500) {
    script("refused = refused or 'none' for i = " + std::to_string(from) + ", " + std::to_string(from + 2499) +
           " do local ok, why = tran.add_product(" + product + ") if ok == false then refused = why end end");
  }
  EXPECT_EQ(field("refused", ""), "<null>");
  const vtable_t *printed = trandata_printed_fields();
  EXPECT_EQ(vtable_size(printed), 10000 * 13 + 2) << "12 fields and jrnl.n each, item_value and item_qty once";
  std::printf("[ RECEIPT  ] 10,000 products of 12 fields: %d fields, %zu bytes of entries, %zu with the index\n",
              vtable_size(printed), printed->bytes, vtable_bytes(printed));
  EXPECT_LT(vtable_size(printed), TRANDATA_MAX_FIELDS / 2);
  EXPECT_LT(printed->bytes, TRANDATA_MAX_BYTES / 2);
  EXPECT_EQ(results("tran.get('jrnl.c', 9999), tran.get('jrnl.n', -1)", LIBRARY_BLOCK), "C10000|10000");
}

TEST_F(ScriptTran, AddProductTakesTextKeysWithTextValuesCutToSize) {
  struct Case {
    const char *call;
    const char *expression, *results;  // read after the call
  };
  const Case cases[] = {
      {"tran.add_product({d = 'PEAR', q = 3, [1] = 'skipped', [{}] = 'skipped', x = {}})",
       "tran.get('jrnl.d'), tran.get('jrnl.q'), tran.get('item_qty'), (tran.get('jrnl.x'))", "PEAR|3|3|nil"},
      {"tran.add_product({description = string.rep('\\195\\169', 70)})",  // 70 two-byte characters
       "tran.get('jrnl.desc') == string.rep('\\195\\169', 63), (tran.get('jrnl.description'))", "true|nil"},
      {"tran.add_product('not a table')", "tran.get('jrnl.q'), tran.get('jrnl.t'), tran.get('item_value')", "1|0.00|0"},
      {"tran.add_product()", "(tran.get('jrnl.n'))", "nil"},
      // More than a line's list of products holds: each one its own.
      {"for i = 1, 20 do tran.add_product({d = 'P' .. i}) end",
       "tran.get('jrnl.d', 8), tran.get('jrnl.d', 19), tran.get('jrnl.n', 19) - tran.get('jrnl.n', 0)", "P9|P20|19"},
      // Twelve fields fill the product: no room is left for those the engine adds.
      {"local p = {} for i = 1, 13 do p['f' .. i] = 'v' end tran.add_product(p)",
       "(function() local n = 0 for _, e in ipairs(tran.get_fields().printer) do "
       "if next(e):find('^jrnl%.f') then n = n + 1 end end return n end)(), (tran.get('jrnl.q')), "
       "(tran.get('jrnl.t'))",
       "12|nil|nil"},
  };
  for (const Case &c : cases) {
    script("tran.rollback('ALL')");
    script(c.call);
    EXPECT_EQ(results(c.expression, LIBRARY_BLOCK), c.results) << c.call;
  }
}

TEST_F(ScriptTran, ControlsAndPersistentValuesReachTheFilterAndTheHost) {
  auto &host = engine();
  host.set_persistent("host_value", "H-1");
  struct Case {
    const char *call, *expression, *results;
  };
  const Case cases[] = {
      {"", "tran.is_suppressed(), tran.is_receipt()", "false|true"},
      {"tran.force_suppress()", "tran.is_suppressed()", "true"},
      {"tran.force_suppress(false)", "tran.is_suppressed()", "false"},
      {"tran.enable_product_scan(0)", "tran.product_scan_enabled()", "0"},
      {"tran.enable_product_scan()", "tran.product_scan_enabled()", "1"},
      {"", "tran.vvm_result('NOKEY'), tran.vvm_result(), tran.vvm_result({})", "-1|-1|-1"},
      {"", "tran.get_line(0), tran.get_line('x')", "nil|nil"},  // no receipt going
      {"tran.set_persistent('loyal', 'L-77')", "tran.get_persistent('loyal')", "L-77"},
      {"", "tran.get_persistent('host_value'), tran.get_persistent('none'), tran.get_persistent()", "H-1|nil|nil"},
      {"", "tran.loyalty_id(1)", ""},
      {"", "tran.vvm_used('k')", ""},
  };
  for (const Case &c : cases) {
    script(c.call);
    EXPECT_EQ(results(c.expression, LIBRARY_BLOCK), c.results) << c.call << " " << c.expression;
  }
  EXPECT_EQ(host.persistent("loyal"), "L-77");
  script("tran.enable_product_scan(1)");
}

// ---- journ

// The requests the engine stored for the site controller (the link is down
// in this program, and every script request is persistent), removed once read.
std::vector<sitepeer::Send> stored_requests() {
  engine().run_for(50);  // the service's poll stores them
  std::vector<sitepeer::Send> found;
  const std::filesystem::path dir = engine().data_dir() + "persist";
  if (!std::filesystem::exists(dir)) return found;
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto &path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string message{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    message.resize(message.size() >= 2 ? message.size() - 2 : 0);  // its check value
    found.push_back(sitepeer::parse_send(message));
    std::filesystem::remove(path);
  }
  return found;
}

std::string hex(std::string_view bytes) { return hex_bytes(bytes); }

class ScriptJourn : public ScriptTran {
 protected:
  void SetUp() override {
    ScriptTran::SetUp();
    stored_requests();
    results("'the host keeps a text'", LIBRARY_BLOCK);  // before any count of blocks
  }
};

TEST_F(ScriptJourn, SendCarriesTheTableAsItsValueForm) {
  struct Case {
    const char *payload;
    const char *form;  // hex
  };
  const Case cases[] = {
      {"{1, 2, 3}", "61" "6900000001" "6900000002" "6900000003" "78"},
      {"{1, nil, 3}", "61" "6900000001" "78"},  // up to the first nil
      {"{a = 'x', [2] = 5}", "6d" "6b00026100" "73000178" "78"},  // no element 1: a map of the text keys
      {"{}", "6d78"},
      {"{true, false, -1}", "61" "74" "66" "69ffffffff" "78"},
      {"{'tab\\tend\\r\\n'}", "61" "730009" "74616209" "656e640d0a" "78"},  // white space: still text
      {"{'\\1\\2'}", "61" "620000000201" "02" "78"},  // control bytes: a blob
      {"{'a\\0b'}", "61" "7300036100" "62" "78"},
      {"{{n = {}}}", "61" "6d" "6b00026e00" "6d78" "78" "78"},
      {"{['a\\0b'] = 1}", "6d78"},  // a key with a NUL in it names no key
  };
  for (const Case &c : cases) {
    EXPECT_EQ(results(std::string("journ.send(") + c.payload + ", 7, 'LOYALTY')", LIBRARY_BLOCK), "true");
    const auto sent = stored_requests();
    ASSERT_EQ(sent.size(), 1u) << c.payload;
    EXPECT_EQ(hex(sent[0].payload), c.form) << c.payload;
  }
}

TEST_F(ScriptJourn, SendAddressesTheRequestAndTakesItsModifiers) {
  struct Case {
    const char *call;
    int32_t target;
    uint32_t modifiers;  // on the wire: one-way 0x01, persistent 0x10, secure 0x20, auditable 0x40
  };
  const Case cases[] = {
      {"journ.send({}, 7, 'M')", 7, 0x11},
      {"journ.send({}, 0, 'M', 'AUDITABLE')", 0, 0x51},
      {"journ.send({}, 65535, 'M', 'SECURE', 'AUDITABLE', 'other', 12)", 65535, 0x71},
      {"journ.send({}, '300', 'M', 'secure')", 300, 0x11},  // matched exactly
  };
  for (const Case &c : cases) {
    EXPECT_EQ(results(c.call, LIBRARY_BLOCK), "true");
    const auto sent = stored_requests();
    ASSERT_EQ(sent.size(), 1u) << c.call;
    EXPECT_EQ(sent[0].method, "M");
    EXPECT_EQ(sent[0].target, c.target) << c.call;
    EXPECT_EQ(sent[0].modifiers, c.modifiers) << c.call;
    EXPECT_EQ(sent[0].logical, std::to_string(slave_id()));
    EXPECT_EQ(sent[0].priority, SERVICE_PRIORITY_LOW);
    EXPECT_EQ(sent[0].lifetime, 999u);
    EXPECT_EQ(sent[0].tag, 0u);
  }
}

TEST_F(ScriptJourn, SendRefusesWrongArgumentsWithAReasonAndSendsNothing) {
  struct Case {
    const char *call, *results;
  };
  const Case cases[] = {
      {"journ.send()", "false|need three arguments at least"},
      {"journ.send({}, 1)", "false|need three arguments at least"},
      {"journ.send('x', 1, 'M')", "false|first argument must be a table"},
      {"journ.send({}, 'x', 'M')", "false|second argument must be an integer"},
      {"journ.send({}, 1, {})", "false|third argument must be a string"},
      {"journ.send({}, 1, 'M', 'SECURE', {})", "false|fourth and higher arguments must be a string"},
      {"journ.send({}, 1, 'M', nil)", "false|fourth and higher arguments must be a string"},
      // Targets are 16 bits: a larger one is refused, never cut to another.
      {"journ.send({}, 65536, 'M')", "false|second argument must be a target from 0 to 65535"},
      {"journ.send({}, 65537, 'M')", "false|second argument must be a target from 0 to 65535"},
      {"journ.send({}, -1, 'M')", "false|second argument must be a target from 0 to 65535"},
  };
  for (const Case &c : cases) EXPECT_EQ(results(c.call, LIBRARY_BLOCK), c.results) << c.call;
  EXPECT_TRUE(stored_requests().empty());
}

// An afternoon of receipts with the link down, each sending its journal
// record: every record is kept, in the order they were sent.
TEST_F(ScriptJourn, AnAfternoonsJournalRecordsWithTheLinkDownAreAllKeptInOrder) {
  constexpr int RECEIPTS = 300;
  for (int i = 1; i <= RECEIPTS; ++i) {
    ASSERT_EQ(results("journ.send({receipt = " + std::to_string(i) + "}, 7, 'JOURNAL')", LIBRARY_BLOCK), "true");
    if (i % 16 == 0) engine().run_for(25);  // the poll stores what could not be sent
  }
  const auto sent = stored_requests();
  ASSERT_EQ(sent.size(), static_cast<size_t>(RECEIPTS));
  for (int i = 0; i < RECEIPTS; ++i) {
    char record[48];  // {receipt = n} in the value form
    std::snprintf(record, sizeof record, "6d6b000872656365697074006900%06x78", i + 1);
    ASSERT_EQ(hex(sent[i].payload), record) << i;
  }
}

// Values that cannot become a value tree raise a script error; whatever was
// built before is released, and nothing is sent.
TEST_F(ScriptJourn, SendConversionErrorsRaiseAndReleaseWhatWasBuilt) {
  constexpr const char *unconvertible = "false|failure to convert lua object to a system object";
  struct Case {
    const char *setup, *results;
  };
  const Case cases[] = {
      {"p = {1, 2, tostring}", unconvertible},
      {"p = {a = {'x', {b = coroutine.create(function() end)}}}", unconvertible},
      {"p = {a = 'x'} p.self = p", unconvertible},  // a cycle
      {"p = {} for i = 2, 33 do p = {p} end", unconvertible},  // a level too deep
      {"p = {string.rep('x', 65536)}", "false|failure to create a new system object"},  // too long for a string value
  };
  const auto blocks = engine_blocks();
  for (const Case &c : cases)
    EXPECT_EQ(results(std::string("(function() ") + c.setup + " return pcall(journ.send, p, 7, 'M') end)()",
                      LIBRARY_BLOCK),
              c.results)
        << c.setup;
  EXPECT_TRUE(stored_requests().empty());
  EXPECT_EQ(blocks_since(blocks), std::vector<std::string>{}) << "a value tree left behind";
}

TEST_F(ScriptJourn, SendTakesThirtyTwoLevelsAndDropsAPayloadTooLargeToSend) {
  const size_t mark = debug_mark();
  EXPECT_EQ(results("(function() local p = {} for i = 2, 32 do p = {p} end return journ.send(p, 7, 'DEEP') end)()",
                    LIBRARY_BLOCK),
            "true");
  ASSERT_EQ(stored_requests().size(), 1u);
  // A table shared on every level would be a thousand million values: the
  // bound stops the conversion long before.
  const auto blocks = engine_blocks();
  EXPECT_EQ(results("(function() local p = {string.rep('x', 60000), string.rep('y', 6000)} "
                    "local q = {1} for i = 1, 30 do q = {q, q} end "
                    "return journ.send(p, 7, 'BIG'), journ.send(q, 7, 'WIDE') end)()",
                    LIBRARY_BLOCK),
            "true|true");
  EXPECT_TRUE(stored_requests().empty());
  EXPECT_EQ(blocks_since(blocks), std::vector<std::string>{});
  EXPECT_EQ(debug_since(mark, "Error : GUID GUID-ADD : journ.send payload for BIG is too large").size(), 1u);
  EXPECT_EQ(debug_since(mark, "Error : GUID GUID-ADD : journ.send payload for WIDE is too large").size(), 1u);
}

TEST_F(ScriptJourn, GetGivesAValueServiceBlocksParametersAsTables) {
  script("tran.set('cashier', 'Ann', 0)");
  struct Case {
    const char *expression, *results;
  };
  const Case cases[] = {
      {"journ.get('GUID-VOUCHER').item[1].code, journ.get('GUID-VOUCHER').item[1].qty", "111|2"},
      {"journ.get('GUID-VOUCHER').item[2].code, #journ.get('GUID-VOUCHER').item", "222|2"},
      {"journ.get('GUID-VOUCHER').shop.name, journ.get('GUID-VOUCHER').cashier", "Corner|Ann"},
      {"journ.get('GUID-VOUCHER').vvm", "nil"},  // options are no parameters
      {"journ.get('GUID-PLAIN')", ""},          // not of the value-service kind
      {"journ.get('GUID-ADD')", ""},
      {"journ.get('GUID-NONE')", ""},
      {"journ.get('GUID-VOUCHER', 1)", ""},  // exactly one argument
      {"journ.get()", ""},
      {"journ.get({})", ""},
  };
  const auto blocks = engine_blocks();
  for (const Case &c : cases) EXPECT_EQ(results(c.expression, LIBRARY_BLOCK), c.results) << c.expression;
  EXPECT_EQ(blocks_since(blocks), std::vector<std::string>{}) << "a parameter block or value tree left behind";
}

TEST_F(ScriptJourn, FlagsFollowTheFilterAndTheHost) {
  EXPECT_EQ(results("journ.is_valid(), journ.source(), journ.suppression(), journ.add_field('x', 1)", LIBRARY_BLOCK),
            "true|ORIGINAL|0");
  engine().slave().slave_setparams(slaveparam_t{1, 0, 0, 0});
  EXPECT_EQ(results("journ.suppression()", LIBRARY_BLOCK), "1");
  engine().slave().slave_setparams(slaveparam_t{0, 0, 0, 0});
  // The registry's metatable, its own index.
  lua_State *L = scriptlet_get();
  luaL_getmetatable(L, "meta.journ");
  ASSERT_TRUE(lua_istable(L, -1));
  lua_getfield(L, -1, "__index");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_pop(L, 2);
}

// Values of a tree as scripts see them: numbers held to 32 bits, holes for
// null elements, bytes kept.
TEST(ScriptValues, TreeValuesBecomeScriptValues) {
  struct Case {
    object_t *value;
    const char *seen;
  };
  const uint8_t bytes[] = {'a', 0, 'b'};
  const Case cases[] = {
      {object_new_integer(-5), "-5"},
      {object_new_long(int64_t{1} << 40), "2147483647"},
      {object_new_long(-(int64_t{1} << 40)), "-2147483648"},
      {object_new_long(123), "123"},
      {object_new_double(-7.9), "-7"},
      {object_new_double(1e300), "2147483647"},
      {object_new_double(-1e300), "-2147483648"},
      {object_new_double(std::numeric_limits<double>::quiet_NaN()), "0"},
      {object_new_timestamp(1700000000), "1700000000"},
      {object_new_timestamp(static_cast<time_t>(int64_t{1} << 33)), "2147483647"},
      {object_new_boolean(1), "true"},
      {object_new_null(), "nil"},
      {object_new_blob(bytes, 3), "a.b"},
      {object_new_map_builder(0, {obj_field_string("k", "v"), obj_field_null("gone")}), "k=v"},
  };
  engine();  // started by its first use
  lua_State *L = scriptlet_get();
  ASSERT_NE(L, nullptr);
  for (const Case &c : cases) {
    lua_objects_push(L, c.value);
    lua_setglobal(L, "tree");
    EXPECT_EQ(results("type(tree) == 'table' and (function() local s = '' for k, v in pairs(tree) do "
                      "s = s .. k .. '=' .. v end return s end)() or tostring(tree):gsub('%z', '.')"),
              c.seen);
    object_destroy(c.value);
  }
  object_t *array = object_new_array();
  object_array_put(array, 0, object_new_string("first"));
  object_array_put(array, 2, object_new_integer(3));
  lua_objects_push(L, array);
  lua_setglobal(L, "tree");
  object_destroy(array);
  EXPECT_EQ(results("tree[1], tree[2], tree[3]"), "first|nil|3");
  run("tree = nil");
}

}  // namespace
