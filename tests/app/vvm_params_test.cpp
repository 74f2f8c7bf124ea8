// Parameter texts of value-service blocks read into requests, inside the
// engine linked into this test: options, parameters, '$' values, the record
// sections over the receipt's field tables, result maps, and texts that are
// too long, malformed or hostile.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "app/value/vtable.h"
#include "app/value/vvm_params.h"
#include "app/value/vvm_pool.h"
#include "common/in_process_engine.h"

namespace {

using namespace std::string_literals;
using Params = std::vector<std::string>;  // "key=value" in table order

Params entries(const vtable_t *table) {
  Params out;
  vtable_entry_t e;
  for (int i = 0; table && vtable_fetch(table, &e, i) == 0; ++i) out.push_back(std::string(e.key) + "=" + e.utf8);
  return out;
}

void add_line(const std::u16string &line) {
  tranlines_put(reinterpret_cast<const xwchar_t *>(line.data()), static_cast<int>(line.size()));
}

class ParamText : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    trandata_clear();
    tranlines_clear();
    // The receipt so far: printed fields, a transaction field and two lines.
    for (auto [k, v] : {std::pair{"stockcode", "A1"}, {"quantity", "2 pcs"}, {"stockcode", "B7"}, {"quantity", "1"},
                        {"note", "n1"}})
      trandata_put_utf8_utf8(k, v, true, true, -1);
    trandata_put_utf8_utf8("total", "12.50 EUR", false, true, -1);
    add_line(u"Milk 1.15");
    add_line(u"TOTAL 1.15");
  }
  void TearDown() override {
    trandata_clear();
    tranlines_clear();
  }

  // The errors the engine logged while `run` ran.
  static std::vector<std::string> errors_while(const std::function<void()> &run) {
    const size_t before = in_process_engine().debug_lines().size();
    run();
    std::vector<std::string> out;
    const auto &lines = in_process_engine().debug_lines();
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].starts_with("Error : ")) out.push_back(lines[i].substr(8, lines[i].find_last_not_of("\r\n") - 7));
    return out;
  }
};

TEST_F(ParamText, LinesBecomeOptionsParametersRecordsAndResultMaps) {
  struct Case {
    const char *what;
    std::string text;
    Params params;
    std::vector<std::string> errors;
    std::function<void(const vvm_param_block_t &, const std::string &key)> check;
  };
  const std::string crlf = "\r\n";
  const Case cases[] = {
      {"plain, blank-padded and quoted values",
       "a=1\r\n  b = \"x y\" \r\n\r\nc=\"a\\\"b\" c\r\nd=\"1\\n2\"\r\nnovalue\r\n=orphan\r\n",
       {"a=1", "b=x y", "c=a\"b c", "d=1\n2"}},
      {"'$' values come from the field resolver",
       "pos=$setup.position\r\ntotal=$total#\r\nraw=$total\r\nnone=$nothing\r\n",
       {"pos=1", "total=1250", "raw=12.50 EUR"}},
      {"options, and the key handed back",
       "vvm.key=V1\r\nvvm.request.command=GET_VOUCHER\r\nvvm.vendor=77\r\nvvm.request.timeout=30\r\n"
       "vvm.request.isTransient=0\r\nvvm.request.isReversible=1\r\nvvm.request.isPersistent=257\r\n"
       "vvm.request.failPendingUnused=1\r\nvvm.request.priority=1\r\nvvm.request.wait=0\r\n"
       "vvm.result_ok=VOUCHER_OK\r\nvvm.result_fail=VOUCHER_INVALID\r\nvvm.result_tx_fail=VOUCHER_NETFAIL\r\n"
       "vvm.context=VOUCHER\r\nvvm.action=NOTIFY\r\nvvm.reversal_event=VOUCHER_BACK\r\n",
       {},
       {},
       [](const vvm_param_block_t &b, const std::string &key) {
         const vvm_opts_t &o = *b.opts;
         EXPECT_EQ(key, "V1");
         EXPECT_STREQ(o.vvm_cmd, "GET_VOUCHER");
         EXPECT_EQ(o.vendor, 77);
         EXPECT_EQ(o.timeout, 30u);
         EXPECT_FALSE(o.is_transient);
         EXPECT_TRUE(o.is_reversible);
         EXPECT_TRUE(o.is_persistent) << "257 cut to eight bits is 1";
         EXPECT_TRUE(o.fail_on_pending_unused);
         EXPECT_EQ(o.priority, VVM_PRIORITY_MEDIUM);
         EXPECT_FALSE(b.wait);
         EXPECT_EQ(o.result_ok, 8);
         EXPECT_EQ(o.result_fail, 9);
         EXPECT_EQ(o.result_tx_fail, 11);
         EXPECT_EQ(o.vvm_ctx, VVM_CTX_VOUCHER_REDEEM);
         EXPECT_EQ(o.vvm_action, vaNotify);
         EXPECT_STREQ(o.vvm_reversal_event, "VOUCHER_BACK");
       }},
      {"defaults",
       "x=1",
       {"x=1"},
       {},
       [](const vvm_param_block_t &b, const std::string &key) {
         const vvm_opts_t &o = *b.opts;
         EXPECT_EQ(key, "VVM");
         EXPECT_TRUE(o.is_transient && o.sendNotify && b.wait);
         EXPECT_FALSE(o.is_one_way || o.is_reversible || o.is_persistent || o.is_secure || o.is_auditable);
         EXPECT_EQ(std::vector<int>({o.result_ok, o.result_tx_fail, o.result_fail, o.priority}),
                   std::vector<int>({1, 2, 2, VVM_PRIORITY_HIGH}));
         EXPECT_STREQ(o.vvm_cmd, "GET_STOCK");
         EXPECT_EQ(o.vvm_ctx, VVM_CTX_STOCK);
         EXPECT_EQ(o.vvm_action, vaRequest);
         EXPECT_EQ(o.timeout, 0u) << "the pool puts in its own when none is named";
       }},
      {"bad options are logged and change nothing",
       "vvm.result_ok=NONE\r\nvvm.result_fail=NO_SUCH_RESULT\r\nvvm.result_spare=VOUCHER_OK\r\nvvm.action=FLY\r\n"
       "vvm.context=MOON\r\nvvm.colour=red\r\nvvm.key=" + std::string(70, 'k') + "\r\nvvm.method=" +
           std::string(32, 'm') + "\r\nvvm.reversal_event=" + std::string(32, 'e') + "\r\nvvm.result_map=" +
           std::string(64, 'r') + "\r\nvvm.result_map\r\nkept=1\r\n",
       {"kept=1"},
       {"VVM result code error vvm.result_ok=NONE", "VVM result code error vvm.result_fail=NO_SUCH_RESULT",
        "Invalid option: spare", "Invalid vvm action - FLY", "Invalid vvm context - MOON",
        "Invalid vvm field - vvm.colour", "VVM key too big 64 64 " + std::string(64, 'k'), "VVM cmd too big",
        "VVM reversal event too big", "VVM result field name too long - vvm.result_map"},
       [](const vvm_param_block_t &b, const std::string &key) {
         EXPECT_EQ(b.opts->result_ok, 1);
         EXPECT_EQ(b.opts->result_fail, 2);
         EXPECT_EQ(b.opts->vvm_action, vaInvalid);
         EXPECT_EQ(b.opts->vvm_ctx, VVM_CTX_INVALID);
         EXPECT_STREQ(b.opts->vvm_cmd, "GET_STOCK");
         EXPECT_STREQ(b.opts->result_field_name, "");
         EXPECT_EQ(key, "VVM");
       }},
      {"a result map: RESULT_NAME=response value; unknown names are refused",
       "vvm.result_map=status\r\nVOUCHER_OK=A\r\nA=VOUCHER_USED\r\nNONE=Z\r\nVOUCHER_USED= B 2 \r\n"
       "vvm.result_map\r\nafter=1\r\n",
       {"after=1"},
       {"VVM result map name unknown - A"},
       [](const vvm_param_block_t &b, const std::string &) {
         EXPECT_STREQ(b.opts->result_field_name, "status");
         EXPECT_EQ(entries(b.opts->result_field_map), (Params{"A=VOUCHER_OK", "B 2=VOUCHER_USED"}));
       }},
      {"a multi-item section over the printed fields",
       "multiitem=item PRINTER\r\ncode=$$stockcode\r\nqty=$$quantity#\r\nkind=sale\r\nmultiend\r\nafter=1\r\n",
       {"item[0].code=A1", "item[0].qty=2", "item[0].kind=sale", "item[1].code=B7", "item[1].qty=1",
        "item[1].kind=sale", "after=1"}},
      {"a reference missing from a record adds nothing there; constants go in every record",
       "multiitem=n\r\nnote=$$note\r\ncode=$$stockcode\r\nk=c\r\nmultiend\r\n",
       {"n[0].code=A1", "n[0].k=c", "n[1].note=n1", "n[1].code=B7", "n[1].k=c"}},
      {"a section over the transaction table, and one over an absent pool",
       "multiitem=t OTHER\r\nsum=$$total#\r\nmultiend\r\nmultiitem=u NOKEY\r\nx=$$y\r\nmultiend\r\n",
       {"t[0].sum=1250"}},
      {"array items: fields by record name, the receipt's lines by field name",
       "arrayitem=codes PRINTER stockcode\r\narrayitem=q PRINTER quantity#\r\narrayitem=l PARSED line\r\n"
       "arrayitem=only\r\n",
       {"codes[0]=A1", "codes[1]=B7", "q[0]=2", "q[1]=1", "line[0]=Milk 1.15", "line[1]=TOTAL 1.15"}},
      {"a section never ended adds nothing",
       "multiitem=item\r\ncode=$$stockcode\r\n",
       {}},
      {"lines ending in LF alone keep their first character",
       "a=1\nb=2\rc=3",
       {"a=1", "b=2", "c=3"}},
      {"a value is cut to 64 characters; the text ends at a NUL",
       "long=" + std::string(100, 'v') + "\r\nshort=1\0hidden=2"s,
       {"long=" + std::string(64, 'v'), "short=1"}},
      {"more references than a section holds are bounded",
       [] {
         std::string t = "multiitem=r\r\n";
         for (int i = 0; i < 30; ++i) t += "f" + std::to_string(i) + "=$$stockcode\r\n";
         return t + "multiend\r\n";
       }(),
       {"r[0].f0=A1", "r[1].f0=B7"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    char key[64] = "VVM";
    vvm_param_block_t *block = nullptr;
    const std::vector<std::string> errors = errors_while([&] {
      block = make_param_block(reinterpret_cast<const uint8_t *>(c.text.data()), static_cast<uint32_t>(c.text.size()),
                               key, sizeof key, 3, 4);
    });
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->vendor, 3);
    EXPECT_EQ(block->product, 4);
    EXPECT_EQ(entries(block->params), c.params);
    EXPECT_EQ(errors, c.errors);
    if (c.check) c.check(*block, key);
    vvm_param_block_destroy(block);
  }
}

TEST_F(ParamText, TextsOfEightKilobytesOrMoreMakeNoBlock) {
  std::string text = "a=" + std::string(VVM_PARAM_TEXT_MAX - 2, 'x');
  char key[64] = "VVM";
  vvm_param_block_t *block = make_param_block(reinterpret_cast<const uint8_t *>(text.data()),
                                              static_cast<uint32_t>(text.size()), key, 64, 0, 0);
  ASSERT_NE(block, nullptr) << "8191 bytes still make one";
  vvm_param_block_destroy(block);
  text += "x";
  EXPECT_EQ(make_param_block(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()), key,
                             64, 0, 0),
            nullptr);
}

TEST_F(ParamText, DequoteStaysInsideItsText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\"a\\\"b\" c", "a\"b c"}, {"\"x\\ry\"", "x\ry"}, {"plain", "plain"}, {"\"open", "open"},
      {"\"end\\", "end"},         {"\"\"", ""},         {"a\"b\"c", "abc"},  {"\"\\\\\"", "\\"},
  };
  for (const Case &c : cases) {
    std::string buffer = c.in + '\0' + "beyond";
    dequote(buffer.data());
    EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.in;
    EXPECT_EQ(buffer.substr(buffer.size() - 6), "beyond") << "nothing past the terminator is read or written";
  }
}

TEST_F(ParamText, ResultNamesAndContexts) {
  EXPECT_EQ(get_result_code_by_name("VOUCHER_OK"), 8);
  EXPECT_EQ(get_result_code_by_name("LOYALTY_REDEEM_INVALID"), 19);
  EXPECT_EQ(get_result_code_by_name("NONE"), 0);
  EXPECT_EQ(get_result_code_by_name("voucher_ok"), -1);
  EXPECT_EQ(get_result_code_by_name("SCRIPT_OK"), -1) << "script results have no name here";
  EXPECT_EQ(get_context("LOYALTY"), VVM_CTX_LOYALTY_ENQUIRY);
  EXPECT_EQ(get_context("REDEEM"), VVM_CTX_LOYALTY_REDEEM);
  EXPECT_EQ(get_context("stock"), VVM_CTX_INVALID);
  EXPECT_EQ(vvm_pool_result_name(3), std::string("OUT OF STOCK"));
  EXPECT_EQ(vvm_pool_result_name(19), std::string("REDEEM INVALID"));
  EXPECT_EQ(vvm_pool_result_name(20), std::string("???"));
  EXPECT_EQ(vvm_pool_result_name(-1), std::string("???"));
}

}  // namespace
