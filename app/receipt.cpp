#include "app/receipt.h"

#include "app/config.h"
#include "app/trandata.h"

namespace {

uint8_t receipt[RECEIPT_MAX_BYTES];
int receiptBytes;
int lastReceiptBytes;
bool receiptcomplete;
bool isDuplicateText;
int productCount;
int32_t totalvalue;

}  // namespace

void receipt_init() {
  trandata_init();
  lastReceiptBytes = 0;
  receiptClear();
}

// The previous receipt's bytes stay in the buffer, so that each new byte can
// be compared with the one at its place.
void receiptAdd(uint8_t c) {
  if (receiptcomplete) {
    receiptClear();
    receiptcomplete = false;
  }
  if (receiptBytes > lastReceiptBytes || (receiptBytes < RECEIPT_MAX_BYTES && receipt[receiptBytes] != c))
    isDuplicateText = false;
  if (receiptBytes < RECEIPT_MAX_BYTES) receipt[receiptBytes++] = c;
}

void receiptMarkComplete() { receiptcomplete = true; }

void receiptClear() {
  isDuplicateText = true;
  productCount = 0;
  totalvalue = 0;
  if (receiptBytes > 0) {
    lastReceiptBytes = receiptBytes;
    receiptBytes = 0;
  }
}

int receiptSize() { return receiptBytes < RECEIPT_MAX_BYTES ? receiptBytes : 0; }
uint8_t receiptGet(int offset) { return offset >= 0 && offset < receiptBytes ? receipt[offset] : 0; }
bool receiptIsDuplicateText() { return isDuplicateText; }

bool receiptIsDuplicate() { return isDuplicateText && (config->parseOpts & PARSE_DUPLICATE_BY_TEXT) != 0; }
int32_t receiptGetValue() { return totalvalue; }
int receiptProductCount() { return productCount; }

void receiptSaveField(const RESULTREC *results, bool printed) {
  if (!results) return;
  for (int i = 0; i < results->fieldcount && i < PARSER_MAX_FIELDS; ++i) {
    const FIELDSTRUCT &f = results->fields[i];
    if (!f.label || !f.label[0]) continue;
    const bool multi = f.modifier == '_' || f.modifier == '+';
    trandata_put_wchar_wchar(f.label, f.text, printed, multi);
  }
}
