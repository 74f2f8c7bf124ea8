// The current POS receipt as the POS sent it, kept for printing it again;
// the receipt hash and the duplicate test; the products and fields a receipt
// records into the transaction data; and the print jobs queued for it.
#pragma once

#include <cstdint>

#include "app/receipt/parser.h"
#include "app/receipt/trandata.h"
#include "app/script_api.h"  // also the job queueing and duplicate flag that scripts use
#include "app/util/md5.h"
#include "app/util/xwchar.h"
#include "app/value/vtable.h"

constexpr int RECEIPT_MAX_BYTES = 65535;
constexpr int RECEIPT_HASH_SIZE = MD5_DIGEST_SIZE;
// The longest chain of jobs each queued while the one before it printed:
// blocks that queue themselves again stop here.
constexpr int RECEIPT_MAX_JOB_CHAIN = 32;
// A field name in the journal is "jrnl." and at most this many label characters.
constexpr int RECEIPT_JOURNAL_LABEL_MAX = 25;

void receipt_init();
void receipt_cleanup();
void receiptAdd(uint8_t c);
void receiptAddBlock(const uint8_t *bytes, uint16_t n);
void receiptMarkComplete();
void receiptClear();
int receiptSize();               // 0 for a receipt that filled the buffer
bool receiptOverflowed();        // the receipt has more bytes than the buffer holds
const uint8_t *receiptStored(int *count);  // the bytes held, even of a receipt that filled the buffer
uint8_t receiptGet(int offset);  // 0 outside the stored bytes
bool receiptIsDuplicateText();   // every byte so far equals the previous receipt's

int32_t receiptGetValue();  // the products' total in hundredths
int receiptProductCount();
bool receiptIdle();  // no job queued

// The hash covers what the triggers choose: line texts and parsed fields, as
// UTF-16 code units, low byte first.
void hashLine(const xwchar_t *text);
void hashFields(const RESULTREC *data);
void receiptResetHash();
void getHash(uint8_t buf16[RECEIPT_HASH_SIZE]);
// Remembers this receipt's digest, when anything was hashed, as the one the
// next receipts are compared with.
void receiptAcceptHash();

// Same bytes as the previous receipt (when the configuration asks for that
// test), flagged, or the same digest as the last accepted receipt.
bool receiptIsDuplicate();
void receiptFlagNoStats();
bool receiptNoStats();

// A product into the printed-receipt fields: its number n, its labelled
// fields under "jrnl.<label>", and its value and quantity; the value adds to
// the receipt total.
// Both give TRANDATA_FULL when a field was refused at a bound of the table
// (logged once a receipt), else TRANDATA_DONE: a field that is not stored
// for want of text is no refusal.
trandata_result receiptSaveProduct(const RESULTREC *results, int32_t value, int qty, int n);
// Every labelled field into the printed-receipt (printed) or the transaction
// fields; "+" and "_" fields add an instance, others set the first.
trandata_result receiptSaveField(const RESULTREC *results, bool printed);

struct chitq_chit_t;
// The job whose block prints now (null for none): the jobs queued meanwhile
// are its descendants. Returns the job set before, for the caller to put back.
const chitq_chit_t *receiptJobPrinting(const chitq_chit_t *job);
