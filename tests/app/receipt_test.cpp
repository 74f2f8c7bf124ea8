// The stored receipt, the receipt hash and the duplicate test, the products
// and fields a receipt records, and the jobs it queues, inside the engine
// linked into this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/receipt/chit.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/util/md5.h"
#include "app/util/saturate.h"
#include "bsp/byteorder.h"
#include "bsp/romfs.h"
#include "common/bytes.h"
#include "common/in_process_engine.h"
#include "imagebuild/imagebuild.h"
#include "support/blob.h"

namespace {

using u16 = std::u16string;

const xwchar_t *w(const u16 &s) { return reinterpret_cast<const xwchar_t *>(s.c_str()); }

std::string hex(const uint8_t *d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < RECEIPT_HASH_SIZE; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string digest() {
  uint8_t d[RECEIPT_HASH_SIZE];
  getHash(d);
  return hex(d);
}

// Instances of name in the printed-receipt or transaction table, joined by ",".
std::string instances(bool printed, const char *name) {
  const vtable_t *t = printed ? trandata_printed_fields() : trandata_asynch_fields();
  std::string out;
  for (int i = 0; const char *v = vtable_get_utf8(t, name, i); ++i) out.append(i ? "," : "").append(v);
  return out;
}

// A parse result built the way the parser stores captures.
struct Field {
  u16 label;
  u16 text;
  uint8_t modifier = 0;
};

struct Results {
  RESULTREC rec{};
  explicit Results(const std::vector<Field> &fields) {
    int i = 0;
    for (const Field &f : fields) {
      savefield(w(f.text), static_cast<int>(f.text.size()), w(f.label), f.modifier, 0, i++, &rec);
    }
  }
  ~Results() { clearResultRec(&rec); }
};

// The configuration with the given parse options, from a mounted image.
class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_process_engine();
    use_parse_options(PARSE_DUPLICATE_BY_TEXT);
    receipt_init();
    chitq_init();
    blob_init();
    logger_set_flags(LOG_F_STATUS);  // traces are admitted
  }
  void TearDown() override {
    chitq_init();
    trandata_clear();
    romfs_unmount();
    config_load();
  }

  void use_parse_options(uint16_t opts) {
    std::string system(CONFIG_RECORD_SIZE, '\0');
    system[0] = 0x0A;
    put_le16_at(system, 7, opts);
    romfs_unmount();
    image_ = imagebuild::build_image({{"/system.rfs", system}});
    ASSERT_EQ(romfs_mount(image_.data(), static_cast<uint32_t>(image_.size())), 0);
    config_load();
    ASSERT_EQ(config->parseOpts, opts);
  }

  // One whole receipt: the next byte after it starts another.
  // In blocks, the pieces take turns at 1, 2, 3, 700, 5000 and 60000 bytes.
  static void send(const std::string &bytes, bool in_blocks = false) {
    static constexpr size_t pieces[] = {1, 2, 3, 700, 5000, 60000};
    for (size_t at = 0, turn = 0; at < bytes.size(); ++turn) {
      const size_t n = in_blocks ? std::min(pieces[turn % std::size(pieces)], bytes.size() - at) : 1;
      if (in_blocks)
        receiptAddBlock(reinterpret_cast<const uint8_t *>(bytes.data() + at), static_cast<uint16_t>(n));
      else
        receiptAdd(static_cast<uint8_t>(bytes[at]));
      at += n;
    }
    receiptMarkComplete();
  }

  static std::string stored() {
    std::string s;
    for (int i = 0; i < receiptSize(); ++i) s += static_cast<char>(receiptGet(i));
    return s;
  }

  static std::string traces() { return std::string(reinterpret_cast<const char *>(blob_data()), blob_used()); }

  std::string image_;
};

using ReceiptStore = ReceiptTest;

TEST_F(ReceiptStore, KeepsEachReceiptsBytesAndNothingOutsideThem) {
  send("first receipt\n");
  EXPECT_EQ(stored(), "first receipt\n");
  send("2nd\n");
  EXPECT_EQ(stored(), "2nd\n");
  for (int at : {-1, 4, 5, RECEIPT_MAX_BYTES, INT_MAX}) EXPECT_EQ(receiptGet(at), 0) << at;

  // A receipt that filled the buffer is not printed from its bytes.
  send(std::string(RECEIPT_MAX_BYTES + 10, 'x'));
  EXPECT_EQ(receiptSize(), 0);
  EXPECT_EQ(receiptGet(RECEIPT_MAX_BYTES - 1), 'x');
  EXPECT_EQ(receiptGet(RECEIPT_MAX_BYTES), 0);
  send(std::string(RECEIPT_MAX_BYTES - 1, 'y'));
  EXPECT_EQ(receiptSize(), RECEIPT_MAX_BYTES - 1);
}

TEST_F(ReceiptStore, DuplicateByTextNeedsEveryByteAndTheSameLength) {
  const std::string sale = "SALE\nBREAD 1.20\nTOTAL 1.20\n";
  struct Case {
    const char *what;
    std::string previous, current;
    bool duplicate;
  };
  const Case cases[] = {
      {"the same bytes", sale, sale, true},
      {"one byte differs", sale, "SALE\nBREAD 1.30\nTOTAL 1.20\n", false},
      {"the last byte differs", sale, sale.substr(0, sale.size() - 1) + "\r", false},
      {"a cut-off copy (voided)", sale, sale.substr(0, 10), false},
      {"one byte longer", sale, sale + "\n", false},
      {"longer by a line", sale, sale + "THANK YOU\n", false},
      {"an empty receipt", sale, "", false},
      {"the buffer filled twice", std::string(RECEIPT_MAX_BYTES + 1, 'z'), std::string(RECEIPT_MAX_BYTES + 1, 'z'),
       false},
      {"exactly a full buffer twice", std::string(RECEIPT_MAX_BYTES, 'z'), std::string(RECEIPT_MAX_BYTES, 'z'),
       false},
      {"one byte below full twice", std::string(RECEIPT_MAX_BYTES - 1, 'z'), std::string(RECEIPT_MAX_BYTES - 1, 'z'),
       true},
  };
  for (uint16_t opts : {PARSE_DUPLICATE_BY_TEXT, uint16_t{0}}) {
    use_parse_options(opts);
    for (const Case &c : cases) {
      for (bool in_blocks : {false, true}) {
        receipt_init();
        send(c.previous, in_blocks);
        receiptClear();  // the filter ends each receipt
        send(c.current, in_blocks);
        EXPECT_EQ(receiptIsDuplicate(), c.duplicate && opts)
            << c.what << ", parse options " << opts << (in_blocks ? ", in blocks" : "");
        EXPECT_EQ(stored(), c.current.size() < size_t{RECEIPT_MAX_BYTES} ? c.current : "") << c.what;
      }
    }
  }
}

TEST_F(ReceiptStore, TheFirstByteAfterCompletionStartsTheNextReceipt) {
  send("AB");
  send("AB");
  EXPECT_TRUE(receiptIsDuplicate());
  EXPECT_TRUE(receiptIsDuplicateText());
  receiptAdd('A');
  EXPECT_EQ(stored(), "A");
  EXPECT_TRUE(receiptIsDuplicateText()) << "so far the same";
  EXPECT_FALSE(receiptIsDuplicate()) << "but shorter";
  receiptAdd('X');
  EXPECT_FALSE(receiptIsDuplicateText());
  receiptAdd('B');
  EXPECT_FALSE(receiptIsDuplicateText()) << "a mismatch stays";

  // Bytes left over from an older, longer receipt are not the previous one's.
  receipt_init();
  send("ABC");
  send("AB");
  send("ABC");
  EXPECT_FALSE(receiptIsDuplicateText());
}

using ReceiptHash = ReceiptTest;

TEST_F(ReceiptHash, HashesLineTextAsUtf16LowByteFirst) {
  struct Case {
    std::vector<u16> lines;
    const char *digest;  // of the lines' UTF-16 code units, low byte first
  };
  const Case cases[] = {
      {{u"abc"}, "ce1473cf80c6b3fda8e3dfc006adc315"},
      {{u"a", u"b", u"", u"c"}, "ce1473cf80c6b3fda8e3dfc006adc315"},
      {{u"a\u20ac"}, "370d985b77f61dd67443544d3ca2cde3"},
  };
  for (const Case &c : cases) {
    receiptResetHash();
    for (const u16 &line : c.lines) hashLine(w(line));
    EXPECT_EQ(digest(), c.digest);
  }

  // Only labelled fields are hashed, in field order, as their text.
  receiptResetHash();
  Results r({{u"A", u"a"}, {u"", u"unlabelled"}, {u"B", u"b", '+'}, {u"C", u"c", '-'}});
  hashFields(&r.rec);
  EXPECT_EQ(digest(), "ce1473cf80c6b3fda8e3dfc006adc315");
}

TEST_F(ReceiptHash, DigestCanBeReadWhileHashingGoesOn) {
  hashLine(w(u"a"));
  const std::string first = digest();
  EXPECT_EQ(digest(), first);
  hashLine(w(u"bc"));
  EXPECT_EQ(digest(), "ce1473cf80c6b3fda8e3dfc006adc315") << "the second digest covers all text so far";
  EXPECT_NE(first, digest());
}

TEST_F(ReceiptHash, DuplicateByTheDigestOfTheLastAcceptedReceipt) {
  use_parse_options(0);  // bytes alone make no duplicate
  struct Receipt {
    std::string bytes;
    std::vector<u16> hashed;
    bool accept;     // ends as a document
    bool duplicate;  // expected at its end
  };
  struct Case {
    const char *what;
    std::vector<Receipt> receipts;
  };
  const Case cases[] = {
      {"same hashed lines, other lines differ",
       {{"SALE 1\nA\n", {u"TOTAL 5.00"}, true, false}, {"SALE 2\nB\n", {u"TOTAL 5.00"}, true, true}}},
      {"different hashed lines", {{"S\n", {u"TOTAL 5.00"}, true, false}, {"S\n", {u"TOTAL 5.01"}, true, false}}},
      {"nothing hashed is never a duplicate by hash", {{"S\n", {}, true, false}, {"S\n", {}, true, false}}},
      {"empty lines hash nothing", {{"S\n", {u""}, true, false}, {"S\n", {u""}, true, false}}},
      {"a receipt that was not accepted is no reference",
       {{"S\n", {u"X"}, false, false}, {"S\n", {u"X"}, true, false}, {"S\n", {u"X"}, true, true}}},
      {"a receipt with nothing hashed keeps the reference",
       {{"S\n", {u"X"}, true, false}, {"S\n", {}, true, false}, {"S\n", {u"X"}, true, true}}},
      {"a later accepted receipt replaces the reference",
       {{"S\n", {u"X"}, true, false}, {"S\n", {u"Y"}, true, false}, {"S\n", {u"X"}, true, false}}},
  };
  for (const Case &c : cases) {
    receipt_init();
    int n = 0;
    for (const Receipt &r : c.receipts) {
      send(r.bytes);
      for (const u16 &line : r.hashed) hashLine(w(line));
      EXPECT_EQ(receiptIsDuplicate(), r.duplicate) << c.what << ", receipt " << n++;
      if (r.accept) receiptAcceptHash();
      receiptClear();
    }
  }
}

TEST_F(ReceiptHash, FlagsMarkTheReceiptUntilItEnds) {
  use_parse_options(0);
  send("S\n");
  EXPECT_FALSE(receiptIsDuplicate());
  EXPECT_FALSE(receiptNoStats());
  receiptFlagDuplicate();
  receiptFlagNoStats();
  EXPECT_TRUE(receiptIsDuplicate());
  EXPECT_TRUE(receiptNoStats());
  send("T\n");  // the next byte starts another receipt
  EXPECT_FALSE(receiptIsDuplicate());
  EXPECT_FALSE(receiptNoStats());
}

using ReceiptProducts = ReceiptTest;

TEST_F(ReceiptProducts, ProductsGoToTheJournalAndAddUp) {
  struct Product {
    std::vector<Field> fields;
    int32_t value;
    int qty;
  };
  const Product products[] = {
      {{{u"desc", u"BREAD"}, {u"sku", u"111", '+'}, {u"dept", u"1", '-'}}, 120, 1},
      {{{u"desc", u"MILK"}, {u"sku", u"222", '+'}, {u"dept", u"2", '-'}, {u"", u"skipped"}}, 250, 2},
      {{{u"desc", u"EGGS"}, {u"dept", u"3", '-'}}, -50, 3},
  };
  int n = 0;
  for (const Product &p : products) {
    Results r(p.fields);
    receiptSaveProduct(&r.rec, p.value, p.qty, ++n);
  }
  EXPECT_EQ(instances(true, "jrnl.n"), "1,2,3");
  EXPECT_EQ(instances(true, "jrnl.desc"), "BREAD,MILK,EGGS") << "no modifier adds";
  EXPECT_EQ(instances(true, "jrnl.sku"), "111,222") << "'+' adds";
  EXPECT_EQ(instances(true, "jrnl.dept"), "3") << "'-' sets";
  EXPECT_EQ(instances(true, "item_value"), "-50") << "the last product's";
  EXPECT_EQ(instances(true, "item_qty"), "3");
  EXPECT_EQ(instances(false, "item_value"), "") << "printed-receipt table only";
  EXPECT_EQ(receiptProductCount(), 3);
  EXPECT_EQ(receiptGetValue(), 320);

  receiptClear();
  EXPECT_EQ(receiptProductCount(), 0);
  EXPECT_EQ(receiptGetValue(), 0);
  receiptSaveProduct(nullptr, 7, 1, 4);
  EXPECT_EQ(receiptGetValue(), 7);
  EXPECT_EQ(instances(true, "jrnl.n"), "1,2,3,4") << "the journal fields stay until the transaction data are cleared";
}

// Journal names are "jrnl." and the label's first 25 characters in UTF-8,
// whatever the label holds; a field without text stores nothing.
TEST_F(ReceiptProducts, JournalNamesCarryTheLabelCutAndEncoded) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < RECEIPT_JOURNAL_LABEL_MAX; ++i) euros += euro;
  const struct {
    u16 label;
    std::string key;
  } cases[] = {
      {u"abcdefghijklmnopqrstuvwxyz0123", "jrnl.abcdefghijklmnopqrstuvwxy"},
      {u"Preis\u20AC", "jrnl.Preis" + euro},
      {u"del\u007F", "jrnl.del\x7F"},
      {u"\u00E9t\u00E9", "jrnl.\xC3\xA9t\xC3\xA9"},
      {u"ab\u00E9cd", "jrnl.ab\xC3\xA9" "cd"},
      {u"abcdefghijklmnopqrstuvwxy\u00E9", "jrnl.abcdefghijklmnopqrstuvwxy"},
      {u"abcdefghijklmnopqrstuvwx\u20AC", "jrnl.abcdefghijklmnopqrstuvwx" + euro},
      {u16(RECEIPT_JOURNAL_LABEL_MAX + 3, u'\u20AC'), "jrnl." + euros},  // longer than a short name
  };
  // Built by hand: the parser keeps labels shorter than the journal's cut.
  const auto save = [](const u16 &label, const xwchar_t *text) {
    trandata_clear();
    RESULTREC rec{};
    rec.fields[0].label = const_cast<xwchar_t *>(w(label));
    rec.fields[0].text = const_cast<xwchar_t *>(text);
    rec.fieldcount = 1;
    receiptSaveProduct(&rec, 1, 1, 1);
  };
  const u16 value = u"V";
  for (const auto &c : cases) {
    save(c.label, w(value));
    EXPECT_EQ(instances(true, c.key.c_str()), "V") << c.key;
    EXPECT_EQ(vtable_size(trandata_printed_fields()), 4) << c.key;  // jrnl.n, the field, item_value, item_qty
  }
  save(u"desc", nullptr);
  EXPECT_EQ(vtable_size(trandata_printed_fields()), 3) << "no journal field without a text";
}

TEST_F(ReceiptProducts, ArithmeticHoldsAtTheEndsOfTheRange) {
  struct Case {
    std::vector<int32_t> values;
    int32_t total;
  };
  const Case cases[] = {
      {{INT32_MAX - 1, 5}, INT32_MAX},
      {{INT32_MAX, INT32_MAX, -10}, INT32_MAX - 10},
      {{INT32_MIN + 1, -5}, INT32_MIN},
      {{INT32_MIN, INT32_MAX}, -1},
      {{100000000, 100000000, 100000000}, 300000000},
  };
  for (const Case &c : cases) {
    receiptClear();
    for (int32_t v : c.values) receiptSaveProduct(nullptr, v, 1, 0);
    EXPECT_EQ(receiptGetValue(), c.total);
  }

  struct Mul {
    int32_t value, qty, product;
  };
  const Mul products[] = {
      {199, 3, 597},
      {-199, 3, -597},
      {100000, 100000, INT32_MAX},
      {-100000, 100000, INT32_MIN},
      {INT32_MIN, -1, INT32_MAX},
      {INT32_MAX, 0, 0},
  };
  for (const Mul &m : products) EXPECT_EQ(saturating_mul(m.value, m.qty), m.product) << m.value << " x " << m.qty;
}

TEST_F(ReceiptProducts, FieldsChooseTheirTableAndInstances) {
  Results r({{u"card", u"1234"}, {u"item", u"A", '+'}, {u"tag", u"x", '_'}, {u"neg", u"5", '-'}, {u"", u"none"}});
  for (int i = 0; i < 2; ++i) receiptSaveField(&r.rec, true);
  receiptSaveField(&r.rec, false);
  EXPECT_EQ(instances(true, "card"), "1234") << "no modifier sets";
  EXPECT_EQ(instances(true, "neg"), "5") << "'-' sets";
  EXPECT_EQ(instances(true, "item"), "A,A") << "'+' adds";
  EXPECT_EQ(instances(true, "tag"), "x,x") << "'_' adds";
  EXPECT_EQ(instances(false, "item"), "A");
  EXPECT_EQ(vtable_size(trandata_printed_fields()), 6);
  receiptSaveField(nullptr, true);
}

size_t live_job_blocks() {
  size_t n = 0;
  for (const auto &[ptr, tag] : in_process_engine().live_blocks())
    if (tag.starts_with("app/receipt/chit.cpp") || tag.starts_with("app/value/vtable.cpp")) ++n;
  return n;
}

// An action list: its whole length, low byte first, then the body.
std::vector<uint8_t> actions(uint8_t tag) {
  std::vector<uint8_t> list = {0, 0, tag, 0x5A};
  put_le16(list.data(), static_cast<uint16_t>(list.size() - 2));  // the item bytes
  return list;
}

using ReceiptJobs = ReceiptTest;

TEST_F(ReceiptJobs, JobsOwnCopiesAndKeepTheirOrder) {
  const size_t before = live_job_blocks();
  vtable_t *params = vtable_create();
  vtable_add_utf8(params, "guid", "{A}");
  EXPECT_TRUE(receiptIdle());
  {
    std::vector<uint8_t> list = actions(1);
    ASSERT_TRUE(receiptAddJob(list.data(), params, false));
    list[2] = 0xEE;  // the caller's list may change or go: the job has its own
  }
  vtable_clear(params);
  ASSERT_TRUE(receiptAddJob(actions(2).data(), nullptr, true));
  EXPECT_FALSE(receiptIdle());

  chitq_chit_t *first = chitq_get(true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->actions[2], 2) << "immediate first";
  EXPECT_EQ(first->params, nullptr);
  chitq_chit_t *second = chitq_get(false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->actions[2], 1);
  EXPECT_EQ(chitq_chit_actions_len(second), 2);
  ASSERT_NE(second->params, nullptr);
  EXPECT_STREQ(vtable_get_utf8(second->params, "guid", 0), "{A}");
  EXPECT_TRUE(receiptIdle());
  chitq_chit_destroy(first);
  chitq_chit_destroy(second);
  vtable_destroy(params);
  EXPECT_EQ(live_job_blocks(), before);
}

// Jobs printed as they are queued never meet the bound, however many; the
// jobs waiting do, by their number or by the heap they hold.
TEST_F(ReceiptJobs, TheBoundCountsJobsWaitingNotJobsEverQueued) {
  const size_t before = live_job_blocks();
  vtable_t *params = vtable_create();
  vtable_add_utf8(params, "k", "v");
  for (int i = 0; i < 3 * CHITQ_MAX_JOBS; ++i) {
    ASSERT_TRUE(receiptAddJob(actions(1).data(), params, false)) << i;
    chitq_chit_destroy(chitq_get(false));  // printed
  }
  EXPECT_EQ(traces().find("refused"), std::string::npos) << traces();

  for (int i = 0; i < CHITQ_MAX_JOBS; ++i) ASSERT_TRUE(receiptAddJob(actions(1).data(), params, false)) << i;
  EXPECT_FALSE(receiptAddJob(actions(2).data(), params, true));
  EXPECT_NE(traces().find("receipt.c: Add job refused, 256 jobs waiting to print hold "), std::string::npos)
      << traces();
  EXPECT_FALSE(chitq_immediate_ready()) << "nothing of the refused job is queued";
  EXPECT_EQ(chitq_waiting(), CHITQ_MAX_JOBS);
  chitq_chit_destroy(chitq_get(false));
  EXPECT_TRUE(receiptAddJob(actions(2).data(), nullptr, true)) << "one printed makes room for one";
  chitq_init();
  EXPECT_EQ(chitq_waiting(), 0);
  EXPECT_EQ(chitq_waiting_bytes(), 0u);

  // Parameters of a few hundred KiB each: the heap bound is met first.
  const std::string value(60000, 'p');
  for (const char *key : {"a", "b", "c", "d"}) vtable_add_utf8(params, key, value.c_str());
  int queued = 0;
  while (queued <= CHITQ_MAX_JOBS && receiptAddJob(actions(1).data(), params, false)) ++queued;
  EXPECT_GT(queued, 1);
  EXPECT_LT(queued, CHITQ_MAX_JOBS);
  EXPECT_LE(chitq_waiting_bytes(), CHITQ_MAX_BYTES);
  EXPECT_GT(chitq_waiting_bytes() + (chitq_waiting_bytes() / queued), CHITQ_MAX_BYTES) << "no room for one more";
  EXPECT_NE(traces().find(std::string("receipt.c: Add job refused, ") + std::to_string(queued) + " jobs waiting"),
            std::string::npos);
  chitq_init();
  // A job holding more than the bound on its own is refused too.
  for (int i = 0; i < 20; ++i) vtable_add_utf8(params, "more", value.c_str());
  EXPECT_FALSE(receiptAddJob(actions(1).data(), params, false));
  EXPECT_TRUE(receiptIdle());
  vtable_destroy(params);
  EXPECT_EQ(live_job_blocks(), before);
}

// A job queued while another's block prints is one generation further; the
// chain ends at its bound. Jobs queued from outside start a chain afresh.
TEST_F(ReceiptJobs, AChainOfJobsEachQueuedByTheOneBeforeEndsAtItsBound) {
  const size_t before = live_job_blocks();
  ASSERT_TRUE(receiptAddJob(actions(1).data(), nullptr, false));
  chitq_chit_t *printing = chitq_get(false);
  EXPECT_EQ(printing->generation, 0);
  int chain = 1;
  for (;;) {
    const chitq_chit_t *outer = receiptJobPrinting(printing);
    const bool queued = receiptAddJob(actions(1).data(), nullptr, false);
    EXPECT_EQ(receiptJobPrinting(outer), printing);
    chitq_chit_destroy(printing);
    if (!queued) break;
    printing = chitq_get(false);
    EXPECT_EQ(printing->generation, chain++);
  }
  EXPECT_EQ(chain, RECEIPT_MAX_JOB_CHAIN);
  EXPECT_NE(traces().find("receipt.c: Add job refused, 32 jobs in a row each queued while the one before printed"),
            std::string::npos)
      << traces();
  EXPECT_TRUE(receiptAddJob(actions(1).data(), nullptr, false)) << "queued from outside any job";
  chitq_init();
  EXPECT_EQ(live_job_blocks(), before);
}

TEST_F(ReceiptJobs, WithoutAnActionListNothingIsQueued) {
  const size_t before = live_job_blocks();
  vtable_t *params = vtable_create();
  EXPECT_FALSE(receiptAddJob(nullptr, params, false));
  EXPECT_NE(traces().find("receipt.c: Add job refused, it has no action list"), std::string::npos);
  EXPECT_TRUE(receiptIdle());
  vtable_destroy(params);
  EXPECT_EQ(live_job_blocks(), before);
}

}  // namespace
