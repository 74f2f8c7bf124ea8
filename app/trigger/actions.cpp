#include "app/trigger/actions.h"

#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/logger.h"
#include "app/receipt/products.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/road/linebuff.h"
#include "app/road/preparse.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "app/util/utf8.h"
#include "app/value/vvm_pool.h"
#include "bsp/byteorder.h"
#include "bsp/cpu_ceiling.h"
#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/rand.h"
#include "bsp/timer.h"
#include "support/bypass.h"

namespace {

constexpr int RANDOM_QTY_SCALE = 25;
constexpr int RANDOM_QTY_SHIFT = 14;  // (r16 * 25) / 16384: 0 to 99
constexpr int RANDOM_PICK_SHIFT = 16;
constexpr uint32_t RANDOM_16_MASK = 0xFFFF;
constexpr int LINE_LOG_MAX = 3 * LINE_TEXT_SIZE;  // UTF-8 of the longest line text
constexpr uint8_t UTF8_MAX_BYTES = 4;

constexpr const char *result_names[RESULT_CODE_MAX + 1] = {
    "",          "NET_OK",        "NET_FAIL",        "NET_OUT",        "DECLINE",
    "LOY_NETFAIL", "LOY_OK",      "LOY_INVALID",     "VCH_OK",         "VCH_INVALID",
    "VCH_USED",  "VCH_NETFAIL",   "NET_REISSUE",     "NET_NOTFOUND",   "SCRIPT_OK",
    "SCRIPT_FAIL", "LOY_REDEEM_OK", "LOY_REDEEM_FAIL", "LOY_REDEEM_PTS_REQD", "LOY_REDEEM_INVALID",
    "RND_1",     "RND_2",         "RND_3",           "RND_4",          "RND_5",
};

bool append_vouchers;

// One random group's state within one call.
struct random_group {
  uint32_t size;    // 0: not counted yet
  uint32_t chosen;  // ordinal of the item that prints
  uint16_t met;     // items met so far
};

bool is_block_item(uint8_t code) {
  return code <= taAfterBlock || (code >= taBeforeBlockStrm && code <= taAfterBlockStrm);
}

BlockPos position_of(uint8_t code) {
  return static_cast<BlockPos>(code >= taBeforeBlockStrm ? code - taBeforeBlockStrm : code);
}

struct block_item {
  uint32_t id;
  uint8_t rescode;
  bool is_stream;
};

block_item read_block_item(const uint8_t *item) {
  if (item[0] >= taBeforeBlockStrm) return {get_le32(item + 1), item[5], true};
  return {get_le16(item + 1), item[3], false};
}

// Walks a list item by item, each checked against the list's byte count;
// `visit` returns false to end the walk. A code that ends lists ends it too.
template <class F>
bool walk_items(const uint8_t *ta, F visit) {
  if (!ta) return false;
  const uint8_t *item = trigactions_items(ta);
  const uint8_t *end = item + trigactions_bytes(ta);
  while (item < end) {
    const uint32_t size = trigaction_itemsize(item, end);
    if (size == 0) return false;  // taRejectStats, an unknown code or an item cut short
    if (!visit(item)) return false;
    item += size;
  }
  return true;
}

uint16_t trigger_block_id(const uint8_t *trigger) {
  triggerrec_t t;
  if (!trigger || !trigger_read(trigger, &t)) return 0;
  return t.referid ? t.referid : t.id;
}

void special_action(uint8_t action, const uint8_t *trigger, wbuffer_t *buffer, bool *EOP, RESULTREC *parseResult,
                    bool *scanstate, bool *ignore_doc) {
  switch (action) {
    case saHashLine:
      if (inputSelected() != csNormal) break;
      if (parseResult && parseResult->fieldcount > 0) {
        hashFields(parseResult);
      } else if (buffer && buffer->ptr) {
        wbuffer_null_terminate(buffer);
        hashLine(buffer->ptr);
      }
      break;
    case saFlagDup: logger_trace("Act-Dup."); receiptFlagDuplicate(); break;
    case saEOP: logger_trace("Act-EOP"); *EOP = true; break;
    case saRejectStats: logger_trace("Act-RejStat"); receiptFlagNoStats(); break;
    case saProductScanOn:
      if (!*scanstate) {
        logger_trace("Act-ScnOn");
        filter_set_scan_products(true);
      } else {
        logger_trace("Act-ScnOn Nop");
      }
      break;
    case saProductScanOff:
      if (*scanstate) {
        logger_trace("Act-ScnOff");
        filter_set_scan_products(false);
      } else {
        logger_trace("Act-ScnOff Nop");
      }
      break;
    case saRandomQty: {
      const uint16_t id = trigger_block_id(trigger);
      if (!trigger) break;
      rand_seed(timer_ticks());
      const int q = static_cast<int>(((rand_next() & RANDOM_16_MASK) * RANDOM_QTY_SCALE) >> RANDOM_QTY_SHIFT);
      forceQty(id, q, 0);
      logger_trace("Act-Rnd Trig %d Value %l", static_cast<int>(id), static_cast<int32_t>(q));
      break;
    }
    case saStartDocument: logger_trace("Act-DocStart"); filter_set_multipage(true); break;
    case saEndDocument: logger_trace("Act-DocEnd"); filter_set_multipage(false); break;
    case saIgnorePage: logger_trace("Act-Ign"); filter_set_skippage(); break;
    case saRejectCustomer: logger_trace("Act-RejCust (depr)"); break;
    case saCustomerId: logger_trace("Act-Cust (depr)"); break;
    case saDocument: logger_trace("Act-Doc"); filter_set_document(); break;
    case saFlagNoSuppress: logger_trace("Act-Nosup."); filterForcePrint(true); break;
    case saProductScanStart:
      logger_trace("Act-ScnStrt");
      filter_set_scan_products(true);
      *scanstate = true;
      break;
    case saIgnoreDocFlag: logger_trace("Act-IgnoreDoc"); *ignore_doc = true; break;
    case saSuppressSmartCut: logger_trace("Act-SC Ignore"); pp_inhibit_smartcut(true); break;
    case saAllowSmartCut: logger_trace("Act-SC Ok"); pp_inhibit_smartcut(false); break;
    case saExcludeDoc: logger_trace("Act-Excl Doc"); filter_exclude_doc(); break;
    default: break;
  }
}

void extended_action(const uint8_t *item, int qty, int32_t value) {
  const uint16_t length = get_le16(item + 1);
  const uint8_t code = item[3];
  const uint8_t *data = item + TA_EXT_HEADER_SIZE;
  if (length < sizeof(uint16_t)) return;  // every action here begins with a trigger id
  const uint16_t id = get_le16(data);
  switch (code) {
    case eaQtyTransfer: addQty(id, qty, value); break;
    case eaGetReferredData: {
      int q = 0, contrib = 0;
      int32_t v = 0;
      getTrigData(id, &q, &v, &contrib);
      trandata_put_fields(q, v, contrib);
      break;
    }
    default: break;
  }
}

uint32_t random_pick(uint32_t size, uint32_t r16) { return (r16 * size) >> RANDOM_PICK_SHIFT; }

void log_line_text() {
  // A refused record is not converted.
  if (!logger_takes(LOG_PRN_INPUT)) return;
  char text[LINE_LOG_MAX];  // gone before anything could look at the heap
  const size_t n = utf8_from_ucs2_len(linebuffLine().linebuff.ptr, linebuffLine().linebuff.cnt, text, LINE_LOG_MAX);
  if (n > 0) logger_log(LOG_PRN_INPUT, text, static_cast<int>(n));
}

}  // namespace

void processActions(const uint8_t *trigger, const uint8_t *ta, uint8_t copies, wbuffer_t *buffer, bool *EOP,
                    RESULTREC *parseResult, bool inhibit_print, bool *scanstate, int qty, int32_t value,
                    bool isvoucher) {
  random_group groups[RANDOM_GROUP_COUNT] = {};
  bool ignore_doc = false;
  bool eop = false;
  bool scan = scanstate ? *scanstate : false;
  const uint16_t trigid = trigger_block_id(trigger);
  for (int copy = 0; copy < copies; ++copy) {
    const bool ended = !walk_items(ta, [&](const uint8_t *item) {
      const uint8_t code = item[0];
      if (is_block_item(code)) {
        const block_item b = read_block_item(item);
        logger_trace("Act-Prn %ld %s", static_cast<int32_t>(b.id), result_code_name(b.rescode));
        if (inhibit_print) return true;
        uint8_t rescode = b.rescode;
        if (rescode >= RANDOM_GROUP_FIRST && rescode <= RESULT_CODE_MAX) {
          random_group &g = groups[rescode - RANDOM_GROUP_FIRST];
          if (g.size == 0) {
            g.size = sum_status_outputs(ta, rescode);
            g.chosen = random_pick(g.size, rand_next() & RANDOM_16_MASK);
          }
          if (g.met++ != g.chosen) return true;
          rescode = 0;
        }
        addBlock(BLOCKREC{b.id, position_of(code), rescode, trigid, isvoucher, ignore_doc, b.is_stream});
      } else if (copy == 0 && code == taSpecialAction) {
        special_action(item[1], trigger, buffer, &eop, parseResult, &scan, &ignore_doc);
      } else if (copy == 0 && code == taExtAction) {
        extended_action(item, qty, value);
      }
      return true;
    });
    if (ended) break;
  }
  if (EOP) *EOP = eop;
  if (scanstate) *scanstate = scan;
}

uint8_t action_copies(int copies) {
  return static_cast<uint8_t>(copies < 0 ? 0 : copies > TRIG_COPIES_MAX ? TRIG_COPIES_MAX : copies);
}

bool suppressed_pass_inhibits(const triggerrec_t &t) {
  return inputSelected() == csNormal && filter_suppressed_mode() && !(t.options & TRIG_OPT_SUPPRESSED);
}

void processOutputActions(const uint8_t *actions, block_list_t *list, int max) {
  random_group groups[RANDOM_GROUP_COUNT] = {};
  walk_items(actions, [&](const uint8_t *item) {
    const uint8_t code = item[0];
    if (!is_block_item(code)) return true;
    const block_item b = read_block_item(item);
    uint8_t rescode = b.rescode;
    if (rescode >= RANDOM_GROUP_FIRST && rescode <= RESULT_CODE_MAX) {
      const int index = rescode - RANDOM_GROUP_FIRST;
      random_group &g = groups[index];
      if (g.size == 0) {
        g.size = sum_status_outputs(actions, rescode);
        rand_seed(timer_ticks());
        const uint32_t r = rand_next() & RANDOM_16_MASK;
        g.chosen = random_pick(g.size, r);
        logger_trace("Rnd [%d] %ld -> %ld of %d", index, static_cast<int32_t>(r), static_cast<int32_t>(g.chosen),
                     static_cast<int>(g.size));
      }
      if (g.met++ != g.chosen) return true;
      logger_trace("Rnd Prn #%d", static_cast<int>(g.met));
      rescode = 0;
    }
    addBlockList(BLOCKREC{b.id, position_of(code), rescode, 0, false, false, b.is_stream}, list, max);
    return true;
  });
}

uint16_t sum_status_outputs(const uint8_t *actions, uint8_t code) {
  uint16_t count = 0;
  const bool whole = walk_items(actions, [&](const uint8_t *item) {
    if (is_block_item(item[0]) && read_block_item(item).rescode == code) ++count;
    return true;
  });
  return whole ? count : 0;
}

void processline(int linesfromcut, int textlines, bool blank, wbuffer_t *line, bool *eop) {
  if (eop) *eop = false;
  const bypass_mode_t mode = bypass_get_mode();
  if (!getEnabled() || mode != BYPASS_NONE) {
    logger_trace("Not processed %d %d", static_cast<int>(getEnabled()), static_cast<int>(mode));
    return;
  }
  log_line_text();
  bool scanstate = filter_scan_products();
  // Kept between lines: a cleared record is all zeros, so a line does not
  // zero its fields again. Nothing on the way here processes another line.
  static RESULTREC result;
  const uint8_t *walk = nexttrigger(nullptr);
  const uint8_t *trigger = nullptr;
  const uint8_t *actions = nullptr;
  int copies = 0;
  while (checklinetriggers(linesfromcut, textlines, line, &actions, &copies, &walk, true, blank, &result, &trigger,
                           TRIG_DATA_LINE)) {
    triggerrec_t t;
    if (!trigger_read(trigger, &t)) break;
    bool asked_eop = false;
    const uint8_t n = action_copies(copies);
    if (t.options & TRIG_OPT_VOUCHER) {
      if (printVouchersNow(t.id))
        processActions(trigger, actions, n, line, &asked_eop, &result, false, &scanstate, 1, 0, true);
    } else {
      processActions(trigger, actions, n, line, &asked_eop, &result, suppressed_pass_inhibits(t), &scanstate, 1, 0,
                     false);
    }
    clearResultRec(&result);
    if (asked_eop && eop) *eop = true;
    if (blocklist.count >= BLOCK_LIST_MAX) {
      logger_trace("Overflow");
      break;
    }
  }
  clearResultRec(&result);
  // An action that switched scanning on takes effect from the next line;
  // one that switched it off completes the product being gathered.
  if (!scanstate) return;
  if (filter_scan_products()) {
    logger_trace("Prod. Scn");
    wbuffer_null_terminate(line);
    // Line assembly adds no 0 to a line's text: its count is its length.
    products_scan_line(line->ptr, line->cnt);
  } else {
    products_flush();
  }
}

bool printVouchersNow(uint16_t trigger_id) {
  const CHARSOURCE source = inputSelected();
  if (!filter_suppressed_mode() || !append_vouchers) return source == csNormal;
  if (source == csReceipt) return true;
  filterForcePrint(true);
  logger_trace("Force print for trigger %d", static_cast<int>(trigger_id));
  return false;
}

void filter_get_env_settings() {
  const char *p = find_param("_appendvoucher");
  if (!p) {
    append_vouchers = false;
    debug_write(0, "No voucher print setting\r\n");
    return;
  }
  append_vouchers = std::strcmp(p, "1") == 0 || std::strcmp(p, "Y") == 0;
  if (append_vouchers) debug_write(0, "Append Vouchers to receipt\r\n");
}

bool filter_voucher_after_receipt() { return append_vouchers; }

bool testResCode(uint8_t code) {
  vvm_context_t context = VVM_CTX_NONE;
  switch (code) {
    case 0: return true;
    case 1: case 2: case 3: case 4: case 12: case 13: context = VVM_CTX_STOCK; break;
    case 5: case 6: case 7: context = VVM_CTX_LOYALTY_ENQUIRY; break;
    case 8: case 9: case 10: case 11: context = VVM_CTX_VOUCHER_REDEEM; break;
    case 16: case 17: case 18: case 19: context = VVM_CTX_LOYALTY_REDEEM; break;
    default: return false;  // script results, lone random groups, unnamed codes
  }
  const char *key = blocks_context_key(context);
  return key && key[0] && vvm_pool_getresult(key) == code;
}

const char *result_code_name(uint8_t code) { return code <= RESULT_CODE_MAX ? result_names[code] : ""; }

namespace {

int dump_skip;
constexpr uint32_t DUMP_TEXT_UNITS = 64;  // UTF-16 units of a parser block shown at most

// Tags name the source path ("app/parser.cpp:361"): a block's kind is told
// by the file's name, after the folder.
bool tagged(const heap_block_info_t *info, const char *prefix) {
  const char *tag = static_cast<const char *>(info->ud);
  if (!tag) return false;
  const char *slash = std::strrchr(tag, '/');
  const char *name = slash ? slash + 1 : tag;
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Reads no further than the block's own size. A value-table block is shown
// without the key its node points to: a pointer the heap cannot vouch for is
// not followed.
void dump_block(const heap_block_info_t *info) {
  if (!info || !info->used || tagged(info, "scriptlet")) return;
  if (dump_skip > 0) {
    --dump_skip;
    return;
  }
  const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->ptr));
  const auto size = static_cast<int32_t>(info->size);
  const char *tag = info->ud ? static_cast<const char *>(info->ud) : "";
  if (tagged(info, "pars")) {
    xwchar_t text[DUMP_TEXT_UNITS + 1];
    const uint32_t units = info->size / sizeof(xwchar_t) < DUMP_TEXT_UNITS ? info->size / sizeof(xwchar_t)
                                                                             : DUMP_TEXT_UNITS;
    std::memcpy(text, info->ptr, units * sizeof(xwchar_t));
    text[units] = 0;
    Print(DBGPORT, "%lx %ld %s %w\r\n", address, size, tag, static_cast<const xwchar_t *>(text));
    return;
  }
  Print(DBGPORT, "%lx %ld %s\r\n", address, size, tag);
}

}  // namespace

void filter_dump_heap(int skip) {
  Print(DBGPORT, "Heap dump -- Skip %d\r\n", skip);
  dump_skip = skip;
  heap_traverse_blocks(0, dump_block);
}

void filter_event(const char *name) {
  if (!name || !name[0]) return;
  processInputBlock(reinterpret_cast<const uint8_t *>(name), static_cast<int>(std::strlen(name)), TRIG_DATA_EVENT);
}

void processInputBlock(const uint8_t *data, int size, int kind) {
  if (!data || size <= 0) return;
  xwchar_t text[INPUT_LINE_MAX + 1];  // one line at a time, gone when the data are
  wbuffer_t line;
  wbuffer_setup(&line, text, INPUT_LINE_MAX + 1);
  char pending[UTF8_MAX_BYTES];
  uint16_t count = 0;
  for (int i = 0; i < size; ++i) {
    pending[count++] = static_cast<char>(data[i]);
    xwchar_t code = 0;
    uint16_t used = 0;
    if (utf8_to_codepoint(pending, count, &code, &used) != 0) {
      if (count == UTF8_MAX_BYTES) count = 0;  // no character in four bytes: dropped
      continue;
    }
    count = 0;
    if (code == '\n') {
      if (cpu_ceiling_passed()) return;  // a script's run is being stopped: the lines left are dropped
      processinput(&line, kind);
      line.cnt = 0;
    } else if (code >= ' ') {
      wbuffer_add(&line, code);  // past 255 characters the rest of the line is dropped
    }
  }
  if (line.cnt > 0) processinput(&line, kind);
}

void processinput(wbuffer_t *line, int kind) {
  const int number = kind == TRIG_DATA_FEEDBACK ? INPUT_LINE_FEEDBACK : -1;
  RESULTREC result = {};
  const uint8_t *walk = nexttrigger(nullptr);
  const uint8_t *trigger = nullptr;
  const uint8_t *actions = nullptr;
  int copies = 0;
  while (checklinetriggers(number, number, line, &actions, &copies, &walk, true, false, &result, &trigger, kind)) {
    receiptAddJob(actions, nullptr, true);
    clearResultRec(&result);
  }
  clearResultRec(&result);
}
