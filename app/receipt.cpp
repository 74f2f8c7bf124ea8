#include "app/receipt.h"

#include "app/trandata.h"

namespace {

uint8_t receipt[RECEIPT_MAX_BYTES];
int receiptBytes;
int lastReceiptBytes;
bool receiptcomplete;
bool isDuplicateText;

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
  if (receiptBytes > 0) {
    lastReceiptBytes = receiptBytes;
    receiptBytes = 0;
  }
}

int receiptSize() { return receiptBytes < RECEIPT_MAX_BYTES ? receiptBytes : 0; }
uint8_t receiptGet(int offset) { return offset >= 0 && offset < receiptBytes ? receipt[offset] : 0; }
bool receiptIsDuplicateText() { return isDuplicateText; }
