// Named text fields of the current transaction.
#pragma once

void trandata_terminate();
