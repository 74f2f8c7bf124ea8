#include "app/filter.h"

#include <cstring>

#include "app/codepage.h"
#include "app/config.h"
#include "app/ctrl.h"
#include "app/gizmoio.h"
#include "app/preparse.h"
#include "app/printer.h"
#include "bsp/sync.h"
#include "support/properties.h"

namespace {

bool enabled = true;

struct property_token {
  const char *text;
  int tok;
};

constexpr property_token timeout_tokens[] = {
    {"SHORT", FILTER_TIMEOUT_SHORT}, {"STANDARD", FILTER_TIMEOUT_STANDARD}, {"LONG", FILTER_TIMEOUT_LONG}};
constexpr property_token errmode_tokens[] = {{"IGNORE", FILTER_ERR_IGNORE}, {"RESYNC", FILTER_ERR_RESYNC}};

template <size_t N>
int property_token_of(const char *name, const property_token (&tokens)[N], int fallback) {
  const char *text = properties_get(name);
  if (!text) return fallback;
  for (const property_token &t : tokens)
    if (std::strcmp(text, t.text) == 0) return t.tok;
  return fallback;
}

void printer_settings() {
  pp_printer_settings(config->headgap, config->teargap, config->lineTerm, PRNPORT == NULL_PORT,
                      config->parseOpts & PARSE_SMART_CUT, config->smartcuttrig, config->smartcutmin);
}

// Moves bytes to `port` while it has room, so nothing is lost while it is full.
bool forward(bool (*get)(uint8_t *), uint8_t port) {
  bool moved = false;
  uint8_t byte;
  while (OutputFree(port) > 0 && get(&byte)) {
    PutChar(port, byte);
    moved = true;
  }
  return moved;
}

bool printer_byte(uint8_t *byte) {
  uint16_t c = InputEmpty(PRNPORT) ? PORT_NO_BYTE : GetChar(PRNPORT);
  if (c == PORT_NO_BYTE) return false;
  *byte = static_cast<uint8_t>(c);
  return true;
}

bool preparsed_byte(uint8_t *byte) { return pp_get_char(byte); }

}  // namespace

void setEnabled(bool on) { enabled = on; }
bool getEnabled() { return enabled; }

void filter_init() {
  // The control table and code pages of the image the filter starts with.
  load_control_file();
  init_conversion_tables();
  uint8_t pos_bypass = 0;
  properties_get_bool("printer.pos_bypass", &pos_bypass);
  pp_init(property_token_of("printer.timeouts", timeout_tokens, FILTER_TIMEOUT_STANDARD),  // moves into linebuffInit
          property_token_of("printer.errmode", errmode_tokens, FILTER_ERR_RESYNC) == FILTER_ERR_RESYNC,
          pos_bypass != 0);
  printer_settings();        // moves into linebuffInit
  config_load_pp_filter();  // moves into linebuffInit
}

void filterNewConfig() {
  // A new image brings its own control table and code pages.
  load_control_file();
  init_conversion_tables();
  pp_reset();               // moves into linebuffInit
  printer_settings();        // moves into linebuffInit
  config_load_pp_filter();  // moves into linebuffInit
}

// Without a receipt in progress the filter holds nothing and is always idle.
bool filterIdle() { return true; }

// Until line assembly and the printer pump are in place, what the pre-parser
// passes on reaches the printer unchanged, and printer bytes that answer no
// poll of the status cache reach the POS unchanged.
void handlefilter() {
  const bool awaiting_answer = printer_poll_exchange();
  bool moved = false;
  if (!pp_pos_bypass()) moved |= forward(preparsed_byte, PRNPORT);
  moved |= forward(pp_inactive_data_get, PRNPORT);
  if (!awaiting_answer && !pp_pos_bypass()) moved |= forward(printer_byte, CMPPORT);
  if (moved) sync_poll_now();
}
