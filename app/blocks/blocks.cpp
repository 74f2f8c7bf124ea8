#include "app/blocks/blocks.h"

#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/device/devmgr.h"
#include "app/logger.h"
#include "app/printer/printer.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/script_api.h"
#include "app/script_share.h"
#include "app/trigger/actions.h"
#include "app/trigger/trigfired.h"
#include "app/trigger/trigger.h"
#include "app/util/utf8.h"
#include "app/value/vvm_pool.h"
#include "bsp/byteorder.h"
#include "bsp/debug.h"
#include "bsp/rand.h"
#include "bsp/slavemain.h"
#include "scriptlet/scriptlet.h"

block_list_t blocklist;
block_list_t chitblocklist;

namespace {

constexpr uint32_t BLOCK_ID_MASK = 0xFFFF;
constexpr int RANDOM_DIGITS = 10;

uint16_t renderdata[RENDER_TEXT_MAX];
int renderwords;
uint32_t render_left_out;  // units past RENDER_TEXT_MAX

// The key the filter waits for, and the last key of each context.
char vvm_key[VVM_KEY_SIZE];
char vvm_stock_key[VVM_KEY_SIZE];
char vvm_voucher_key[VVM_KEY_SIZE];
char vvm_loyalty_key[VVM_KEY_SIZE];
char vvm_redeem_key[VVM_KEY_SIZE];
bool netPending;
uint8_t random_digit;  // stays put while the pump sends it

void copy_key(char *to, const char *from) {
  std::strncpy(to, from, VVM_KEY_SIZE - 1);
  to[VVM_KEY_SIZE - 1] = 0;
}

char *context_key(int context) {
  switch (context) {
    case VVM_CTX_STOCK: return vvm_stock_key;
    case VVM_CTX_VOUCHER_REDEEM: return vvm_voucher_key;
    case VVM_CTX_LOYALTY_ENQUIRY: return vvm_loyalty_key;
    case VVM_CTX_LOYALTY_REDEEM: return vvm_redeem_key;
    default: return nullptr;
  }
}

void value_service_block(const uint8_t *header, const datablock_view &view) {
  int context = VVM_CTX_NONE;
  vvm_pool_process_vvm_request(view.content, view.content_size, vvm_key, VVM_KEY_SIZE,
                               get_le16(header + DATABLOCK_VENDOR_OFFSET), get_le16(header + DATABLOCK_PRODUCT_OFFSET),
                               &context, nullptr);
  vvm_key[VVM_KEY_SIZE - 1] = 0;
  if (vvm_key[0] == 0) return;
  if (char *key = context_key(context)) copy_key(key, vvm_key);
  netPending = true;
}

void printed_on(bool onreceipt) {
  if (onreceipt) filter_note_data_printed();
}

void render_unit(uint32_t codepoint) {
  if (renderwords < RENDER_TEXT_MAX)
    renderdata[renderwords++] = static_cast<uint16_t>(codepoint);
  else
    ++render_left_out;
}

}  // namespace

void blocklist_empty(block_list_t *list) {
  list->count = 0;
  list->list[0].id = 0;
}

bool addBlockList(const BLOCKREC &block, block_list_t *list, int max) {
  const int limit = max < BLOCK_LIST_MAX ? max : BLOCK_LIST_MAX;
  if (list->count >= limit) return false;
  list->list[list->count++] = block;
  return true;
}

bool addBlock(const BLOCKREC &block) { return addBlockList(block, &blocklist, BLOCK_LIST_MAX); }

bool blocksInPosition(BlockPos position) {
  for (int i = 0; i < blocklist.count; ++i)
    if (blocklist.list[i].pos == position) return true;
  return false;
}

bool printblockcheck(const BLOCKREC &block, BlockPos position) {
  if (block.id == 0 || !testResCode(block.rescode) || block.pos != position) return false;
  return !block.voucher || filter_is_document() || block.ignore_doc_flag;
}

namespace {

void print_block_by_kind(const BLOCKREC &block, bool onreceipt) {
  if (block.is_stream) {
    printerPrintStream(PRMPORT, block.id);
    return;
  }
  const uint8_t *header = findblock(static_cast<uint16_t>(block.id & BLOCK_ID_MASK));
  datablock_view view;
  if (!header || !testResCode(block.rescode) || !datablock_read(header, &view)) return;
  switch (view.flags & BLOCK_KIND_MASK) {
    case boDataKindCust: logger_error("boDataKindCust"); return;
    case boDataKindRedeem: logger_error("boDataKindRedeem"); return;
    case boDataKindVvm: value_service_block(header, view); return;
    case boDataKindRandom: {
      random_digit = static_cast<uint8_t>('0' + rand_next() % RANDOM_DIGITS);
      printerPrintBytes(PRMPORT, &random_digit, 1);
      printed_on(onreceipt);
      return;
    }
    case boDataKindScript:
      scriptlet_execute_block(view.content, view.content_size, view.id);
      return;
    case boDataKindInput:
      processInputBlock(view.content, static_cast<int>(view.content_size), TRIG_DATA_FEEDBACK);
      return;
    case boDataKindEvent:
      processInputBlock(view.content, static_cast<int>(view.content_size), TRIG_DATA_EVENT);
      return;
    case boDataKindScanner:
    case boDataKindKeyboard: devmgr_output_HID_block(header); return;
    case boDataKindHostWindow: devmgr_output_nimbrel_block(header); return;
    case boDataKindRenderText:
      filter_render_block(view.content, static_cast<int>(view.content_size), get_guid(view.id).guid);
      return;
    case boDataKindRenderImage: render_image(view.content, static_cast<int>(view.content_size)); return;
    default:  // printer data, and the kinds that print like it
      printerPrintBlock(PRMPORT, header);
      printed_on(onreceipt);
      return;
  }
}

}  // namespace

void print_block(const BLOCKREC &block, bool onreceipt) {
  debug_write(0, "Print block\r\n");
  // What a job's block sets off (scripts, events, input) descends from that
  // job, and is scripts' own work when the job is.
  const chitq_chit_t *job = printerCurrentChit();
  const chitq_chit_t *outer = receiptJobPrinting(job);
  const bool own = job && job->own_work != SCRIPT_WORK_NONE;
  if (own) script_share_enter(job->own_work);
  print_block_by_kind(block, onreceipt);
  if (own) script_share_leave();
  receiptJobPrinting(outer);
}

// The host takes what fits; the rest is said once, so that a page that
// lacks its end can be traced to the block.
void filter_render_block(const uint8_t *data, int bytes, const char *guid) {
  renderwords = 0;
  render_left_out = 0;
  printer_render_process_text(data, bytes, render_unit);
  if (render_left_out > 0)
    logger_error("GUID %s : render text cut, %lu of its %lu units left out (at most %d)", guid, render_left_out,
                 render_left_out + static_cast<uint32_t>(renderwords), RENDER_TEXT_MAX);
  render_text(renderdata, renderwords);
}

bool blocks_value_wait() {
  if (!netPending) return false;
  const int result = vvm_pool_getresult(vvm_key);
  if (result > 0 || result == -1) netPending = false;
  return netPending;
}

bool blocks_value_pending() { return netPending; }

const char *blocks_context_key(vvm_context_t context) { return context_key(context); }

void blocks_reset_value_keys() {
  vvm_key[0] = vvm_stock_key[0] = vvm_voucher_key[0] = vvm_loyalty_key[0] = vvm_redeem_key[0] = 0;
  netPending = false;
}
