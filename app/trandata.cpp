#include "app/trandata.h"

// The field tables are created when the receipt module starts; none exist yet.
void trandata_terminate() {}
