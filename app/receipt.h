// The current POS receipt as the POS sent it, kept for printing it again.
#pragma once

#include <cstdint>

constexpr int RECEIPT_MAX_BYTES = 65535;

void receipt_init();
void receiptAdd(uint8_t c);
void receiptMarkComplete();
void receiptClear();
int receiptSize();               // 0 for a receipt that filled the buffer
uint8_t receiptGet(int offset);
bool receiptIsDuplicateText();   // every byte so far equals the previous receipt's
