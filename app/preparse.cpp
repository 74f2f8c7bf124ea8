#include "app/preparse.h"

#include "app/gizmoio.h"

// Until framing is in place the POS bytes go straight on to line assembly.
void pp_init(int, bool, bool) {}
void pp_reset() {}
void pp_printer_settings(uint8_t, uint8_t, uint8_t, bool, bool, const uint8_t *, uint8_t) {}
bool pp_set_filter(const uint8_t *, int, const uint8_t *, int) { return false; }
void pp_clear_filter() {}
void pp_poll() {}

bool pp_get_char(uint8_t *byte) {
  uint16_t c = GetChar(CMPPORT);
  if (c == PORT_NO_BYTE) return false;
  *byte = static_cast<uint8_t>(c);
  return true;
}

bool pp_data_ready() { return !InputEmpty(CMPPORT); }
void pp_inhibit_smartcut(bool) {}
bool pp_is_inactive() { return false; }
bool pp_inactive_data_ready() { return false; }
bool pp_inactive_data_get(uint8_t *) { return false; }
uint16_t pp_get_select(bool, uint8_t *, uint16_t) { return 0; }
