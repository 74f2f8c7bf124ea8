// Receipt capture, the receipt hash and the duplicate test.
#pragma once

void receipt_init();
