#include "app/receipt/receipt.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "app/config/config.h"
#include "app/logger.h"
#include "app/receipt/chit.h"
#include "app/receipt/trandata.h"
#include "app/script_share.h"
#include "app/util/saturate.h"
#include "app/util/utf8.h"

namespace {

constexpr char JOURNAL_PREFIX[] = "jrnl.";
constexpr int JOURNAL_PREFIX_LEN = sizeof JOURNAL_PREFIX - 1;
constexpr int NUMBER_TEXT_SIZE = 12;  // "-2147483648" and the NUL
constexpr int HASH_CHUNK_UNITS = 64;   // UTF-16 units turned into bytes at a time
constexpr uint8_t MULTI_PLUS = '+';
constexpr uint8_t MULTI_UNDERSCORE = '_';

uint8_t receipt[RECEIPT_MAX_BYTES];
int receiptBytes;
int lastReceiptBytes;
bool receiptcomplete;
bool isDuplicateText;
bool isDuplicateFlag;
bool noStatsFlag;
bool fields_refusal_logged;  // this receipt's first refused field was logged

int productCount;
int32_t totalvalue;
const chitq_chit_t *printing_job;

md5_state_t md5s;
int hashcnt;
bool hashFinished;
uint8_t finished_digest[RECEIPT_HASH_SIZE];
uint8_t lasthash[RECEIPT_HASH_SIZE];

bool has_label(const FIELDSTRUCT &f) { return f.label && f.label[0]; }

// UTF-16 code units, low byte first, into the running hash.
void hash_units(const xwchar_t *text) {
  if (!text) return;
  uint8_t bytes[2 * HASH_CHUNK_UNITS];
  for (int i = 0; text[i];) {
    int n = 0;
    for (; n < HASH_CHUNK_UNITS && text[i]; ++n, ++i) {
      bytes[2 * n] = static_cast<uint8_t>(text[i]);
      bytes[2 * n + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    md5_append(&md5s, bytes, 2 * static_cast<size_t>(n));
    hashcnt += 2 * n;
    hashFinished = false;
  }
}

// Plain decimal, as "%d" gives it, without a trip through the formatter.
struct number_text {
  char text[NUMBER_TEXT_SIZE];
  explicit number_text(int32_t v) { *std::to_chars(text, text + NUMBER_TEXT_SIZE - 1, v).ptr = '\0'; }
};

// The name's length is known here, so the table need not measure it.
template <size_t N>
void put_number(const char (&name)[N], int32_t v, bool add) {
  trandata_put_utf8n_utf8(name, N - 1, number_text(v).text, true, add);
}

// The same for a value set on every product: its entry is remembered.
template <size_t N>
void set_number(vtable_slot_t *slot, const char (&name)[N], int32_t v) {
  trandata_set_receipt_utf8n(slot, name, N - 1, number_text(v).text);
}

// A field table at its bound refuses every further field of the receipt:
// said once a receipt, not once a field. Other fields that are not stored
// (empty texts, say) were never logged. The count of refusals is read
// around a receipt's writes, so that the writes themselves check nothing.
trandata_result note_refused(uint32_t refusals_before) {
  if (trandata_full_refusals() == refusals_before) return TRANDATA_DONE;
  if (!fields_refusal_logged) {
    fields_refusal_logged = true;
    logger_error("receipt.c: fields of this receipt not recorded: %s", trandata_refusal());
  }
  return TRANDATA_FULL;
}

vtable_slot_t value_slot;
vtable_slot_t qty_slot;

// A UTF-16 unit takes at most three bytes in UTF-8.
constexpr int JOURNAL_NAME_SIZE = JOURNAL_PREFIX_LEN + 3 * RECEIPT_JOURNAL_LABEL_MAX + 1;

// "jrnl." and the label, cut to RECEIPT_JOURNAL_LABEL_MAX characters, made
// in UTF-8 directly: the same name as the UTF-16 one converted whole. Gives
// its length, so that the table need not measure it.
// Labels are a few ASCII characters: those are copied here, and only a
// label holding anything else goes on through the coder from there.
size_t journal_name(const xwchar_t *label, char (&name)[JOURNAL_NAME_SIZE]) {
  std::memcpy(name, JOURNAL_PREFIX, JOURNAL_PREFIX_LEN);
  char *out = name + JOURNAL_PREFIX_LEN;
  int i = 0;
  for (; i < RECEIPT_JOURNAL_LABEL_MAX && label[i] > 0 && label[i] < 0x80; ++i) out[i] = static_cast<char>(label[i]);
  if (i == RECEIPT_JOURNAL_LABEL_MAX || label[i] == 0) {
    out[i] = '\0';
    return JOURNAL_PREFIX_LEN + static_cast<size_t>(i);
  }
  return JOURNAL_PREFIX_LEN + i +
         utf8_from_ucs2_len(label + i, static_cast<uint16_t>(RECEIPT_JOURNAL_LABEL_MAX - i), out + i,
                            static_cast<uint16_t>(JOURNAL_NAME_SIZE - JOURNAL_PREFIX_LEN - i));
}

}  // namespace

void receipt_init() {
  receiptBytes = 0;
  lastReceiptBytes = 0;
  receiptcomplete = false;
  std::memset(lasthash, 0, sizeof lasthash);
  receiptClear();
  trandata_init();
}

// The slots point into the transaction table, which goes with the stop.
void receipt_cleanup() {
  value_slot = qty_slot = vtable_slot_t{};
}

// The previous receipt's bytes stay in the buffer, so that each new byte can
// be compared with the one at its place. A byte past the previous receipt's
// length, or past the buffer, cannot match.
void receiptAdd(uint8_t c) {
  if (receiptcomplete) {
    receiptClear();
    receiptcomplete = false;
  }
  if (receiptBytes >= lastReceiptBytes || receiptBytes >= RECEIPT_MAX_BYTES || receipt[receiptBytes] != c)
    isDuplicateText = false;
  if (receiptBytes < RECEIPT_MAX_BYTES) receipt[receiptBytes++] = c;
}

// As receiptAdd for each byte in turn.
void receiptAddBlock(const uint8_t *bytes, uint16_t n) {
  if (n == 0) return;
  if (receiptcomplete) {
    receiptClear();
    receiptcomplete = false;
  }
  // The text is still the last receipt's while every byte matches its byte there.
  const auto at = static_cast<uint32_t>(receiptBytes);
  const uint32_t comparable = std::min<uint32_t>(static_cast<uint32_t>(lastReceiptBytes), RECEIPT_MAX_BYTES);
  if (at + n > comparable || std::memcmp(receipt + at, bytes, n) != 0) isDuplicateText = false;
  const uint32_t stored = at < RECEIPT_MAX_BYTES ? std::min<uint32_t>(n, RECEIPT_MAX_BYTES - at) : 0;
  std::memcpy(receipt + at, bytes, stored);
  receiptBytes = static_cast<int>(at + stored);
}

void receiptMarkComplete() { receiptcomplete = true; }

void receiptClear() {
  isDuplicateText = true;
  isDuplicateFlag = false;
  noStatsFlag = false;
  fields_refusal_logged = false;
  if (receiptBytes > 0) {
    lastReceiptBytes = receiptBytes;
    receiptBytes = 0;
  }
  receiptResetHash();
  totalvalue = 0;
  productCount = 0;
}

int receiptSize() { return receiptBytes < RECEIPT_MAX_BYTES ? receiptBytes : 0; }
bool receiptOverflowed() { return receiptBytes >= RECEIPT_MAX_BYTES; }
const uint8_t *receiptStored(int *count) {
  *count = receiptBytes;
  return receipt;
}
uint8_t receiptGet(int offset) { return offset >= 0 && offset < receiptBytes ? receipt[offset] : 0; }
bool receiptIsDuplicateText() { return isDuplicateText; }

int32_t receiptGetValue() { return totalvalue; }
int receiptProductCount() { return productCount; }
bool receiptIdle() { return chitq_empty(); }

void hashLine(const xwchar_t *text) { hash_units(text); }

void hashFields(const RESULTREC *data) {
  if (!data) return;
  for (int i = 0; i < data->fieldcount && i < PARSER_MAX_FIELDS; ++i)
    if (has_label(data->fields[i])) hash_units(data->fields[i].text);
}

void receiptResetHash() {
  hashFinished = false;
  hashcnt = 0;
  md5_init(&md5s);
}

// Finished on a copy, so that hashing can go on after a look at the digest.
void getHash(uint8_t buf16[RECEIPT_HASH_SIZE]) {
  if (!hashFinished) {
    md5_state_t finished_md5s = md5s;
    md5_finish(&finished_md5s, finished_digest);
    hashFinished = true;
  }
  std::memcpy(buf16, finished_digest, RECEIPT_HASH_SIZE);
}

void receiptAcceptHash() {
  if (hashcnt > 0) getHash(lasthash);
}

// By text only a receipt of the previous one's full length counts: a cut-off
// copy (a voided receipt, say) is a different receipt. A receipt that filled
// the buffer has bytes nobody compared, so it never counts.
bool receiptIsDuplicate() {
  if ((config->parseOpts & PARSE_DUPLICATE_BY_TEXT) && isDuplicateText && receiptSize() > 0 &&
      receiptBytes == lastReceiptBytes)
    return true;
  if (isDuplicateFlag) return true;
  if (hashcnt == 0) return false;
  uint8_t digest[RECEIPT_HASH_SIZE];
  getHash(digest);
  return std::memcmp(digest, lasthash, RECEIPT_HASH_SIZE) == 0;
}

void receiptFlagDuplicate() { isDuplicateFlag = true; }
void receiptFlagNoStats() { noStatsFlag = true; }
bool receiptNoStats() { return noStatsFlag; }

trandata_result receiptSaveProduct(const RESULTREC *results, int32_t value, int qty, int n) {
  const uint32_t refusals = trandata_full_refusals();
  put_number("jrnl.n", n, true);
  if (results) {
    for (int i = 0; i < results->fieldcount && i < PARSER_MAX_FIELDS; ++i) {
      const FIELDSTRUCT &f = results->fields[i];
      if (!has_label(f) || !f.text) continue;  // a field without text stores nothing
      char name[JOURNAL_NAME_SIZE];
      const size_t len = journal_name(f.label, name);
      trandata_put_utf8n_wchar(name, len, f.text, true, f.modifier == 0 || f.modifier == MULTI_PLUS);
    }
  }
  if (productCount++ == 0) totalvalue = 0;
  set_number(&value_slot, "item_value", value);
  set_number(&qty_slot, "item_qty", qty);
  totalvalue = saturating_add(totalvalue, value);
  return note_refused(refusals);
}

trandata_result receiptSaveField(const RESULTREC *results, bool printed) {
  if (!results) return TRANDATA_DONE;
  const uint32_t refusals = trandata_full_refusals();
  for (int i = 0; i < results->fieldcount && i < PARSER_MAX_FIELDS; ++i) {
    const FIELDSTRUCT &f = results->fields[i];
    if (has_label(f))
      trandata_put_wchar_wchar(f.label, f.text, printed, f.modifier == MULTI_UNDERSCORE || f.modifier == MULTI_PLUS);
  }
  return note_refused(refusals);
}

const chitq_chit_t *receiptJobPrinting(const chitq_chit_t *job) {
  const chitq_chit_t *before = printing_job;
  printing_job = job;
  return before;
}

bool receiptAddJob(const uint8_t *actions, const vtable_t *params, bool immediate) {
  const int generation = printing_job ? printing_job->generation + 1 : 0;
  if (generation >= RECEIPT_MAX_JOB_CHAIN) {
    logger_error("receipt.c: Add job refused, %d jobs in a row each queued while the one before printed",
                 RECEIPT_MAX_JOB_CHAIN);
    return false;
  }
  if (vtable_size(params) > CHIT_MAX_PARAMS) {
    logger_error("receipt.c: Add job refused, its parameters hold %d entries (at most %d)", vtable_size(params),
                 CHIT_MAX_PARAMS);
    return false;
  }
  if (vtable_bytes(params) > CHITQ_MAX_BYTES) {
    logger_error("receipt.c: Add job refused, its parameters hold %lu bytes (the waiting jobs at most %lu)",
                 vtable_bytes(params), CHITQ_MAX_BYTES);
    return false;
  }
  if (!actions) {
    logger_error("receipt.c: Add job refused, it has no action list");
    return false;
  }
  vtable_t *copy = params ? vtable_duplicate(params) : nullptr;
  if (params && !copy) {
    logger_error("receipt.c: Add job refused, no memory to copy its %d parameters", vtable_size(params));
    return false;
  }
  chitq_chit_t *chit = chitq_chit_create(actions, copy);  // owns copy from here, also on failure
  if (!chit) {
    logger_error("receipt.c: Add job refused, no memory for it");
    return false;
  }
  chit->generation = generation;
  chit->own_work = script_share_job_kind(generation > 0);
  const int queued = chitq_put(chit, immediate);  // owns chit from here, also on failure
  if (queued == CHITQ_FULL) {
    logger_error("receipt.c: Add job refused, %d jobs waiting to print hold %lu bytes", chitq_waiting(),
                 chitq_waiting_bytes());
    return false;
  }
  if (queued != 0) {
    logger_error("receipt.c: Add job refused, no memory to queue it");
    return false;
  }
  return true;
}
