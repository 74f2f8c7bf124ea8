// The current POS receipt as the POS sent it, kept for printing it again.
#pragma once

#include <cstdint>

#include "app/parser.h"

constexpr int RECEIPT_MAX_BYTES = 65535;

void receipt_init();
void receiptAdd(uint8_t c);
void receiptMarkComplete();
void receiptClear();
int receiptSize();               // 0 for a receipt that filled the buffer
uint8_t receiptGet(int offset);
bool receiptIsDuplicateText();   // every byte so far equals the previous receipt's
// Duplicate by the receipt's own text when the configuration asks for it.
// The hash and the duplicate flag of actions and scripts are not kept yet.
bool receiptIsDuplicate();
// Products are not captured yet: no products and a value of 0.
int32_t receiptGetValue();
int receiptProductCount();
// Every labelled field of results into the transaction data; the modifiers
// '_' and '+' add a further instance.
void receiptSaveField(const RESULTREC *results, bool printed);
