#include "app/preparse.h"

// The POS stream is passed on by the filter until framing is in place.
void pp_poll() {}
bool pp_data_ready() { return false; }
