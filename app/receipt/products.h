// Products captured from receipt lines: completed, held for the line's
// product triggers, and recorded in the transaction data.
#pragma once

#include <cstdint>

#include "app/receipt/parser.h"
#include "app/receipt/trandata.h"
#include "app/util/xwchar.h"

constexpr int PRODUCT_LIST_MAX = 8;

struct PRODUCTREC {
  RESULTREC res;
  int32_t value;  // the amount in hundredths
  int qty;        // whole units
};

void products_init();           // the scanner with the configured product layout
void products_terminate();      // the engine stops: every captured field goes
void products_new_layout();     // a new configuration
void products_reset_scanner();  // a new receipt, a reprint
void products_reset_number();
void products_scan_line(const xwchar_t *line, int length = -1);  // length: see scanProduct
void products_flush();  // a product still being gathered is completed
void clear_products();
int products_captured();
const PRODUCTREC *product_at(int index);  // null outside the list

void saveProduct(RESULTREC *fields);
// Records a product in the transaction data (receiptSaveProduct's status).
trandata_result processProduct(const PRODUCTREC &product);
// The line's product triggers, every captured product in turn; the list is
// cleared afterwards.
void run_product_triggers();
