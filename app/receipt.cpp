#include "app/receipt.h"

void receipt_init() {}
