#include "app/filter.h"

#include "app/codepage.h"
#include "app/config.h"
#include "app/ctrl.h"
#include "app/gizmoio.h"
#include "app/linebuff.h"
#include "app/preparse.h"
#include "bsp/device.h"
#include "bsp/netbuff.h"
#include "bsp/sync.h"
#include "support/properties.h"

namespace {

constexpr int INPUT_CALLS_PER_PASS = 64;  // handlePOSInput calls in one service pass

const property_enum_t enum_timeouts[] = {
    {"SHORT", FILTER_TIMEOUT_SHORT, -1},
    {"STANDARD", FILTER_TIMEOUT_STANDARD, -1},
    {"LONG", FILTER_TIMEOUT_LONG, -1},
    {nullptr, 0, 0},
};

const property_enum_t enum_errmode[] = {
    {"IGNORE", FILTER_ERR_IGNORE, -1},
    {"RESYNC", FILTER_ERR_RESYNC, -1},
    {nullptr, 0, 0},
};

bool enabled = true;
bool line_pending;  // a taken line still going out to the printer

// Moves what one stream received to the other's output, taking a byte only
// while there is room for it, so nothing is lost while the output is full.
bool pass_through(uint8_t (*rx)(uint8_t *), int (*tx_ioctl)(int, ...), uint8_t (*tx)(uint8_t)) {
  bool moved = false;
  uint8_t byte;
  while (tx_ioctl(TX_FREE) > 0 && rx(&byte)) {
    tx(byte);
    moved = true;
  }
  return moved;
}

// Printer replies reach the POS unchanged. The status-poll cache takes this
// over once it is live.
bool pass_printer_replies() { return pass_through(netbuff1_rx_data, netbuff0_ioctl, netbuff0_tx_data); }

// Without a control table nothing can be framed: the POS stream passes as it came.
bool pass_pos_stream() { return pass_through(netbuff0_rx_data, netbuff1_ioctl, netbuff1_tx_data); }

bool send_forced() {
  bool moved = false;
  while (!ring_empty(&forcebuf) && OutputFree(PRNPORT) > 0) {
    PutChar(PRNPORT, static_cast<uint8_t>(ring_unload(&forcebuf)));
    moved = true;
  }
  return moved;
}

bool takes_line(PRINTACTIONS action) { return action != paNone; }

// The line, its end and its cut, in that order; the line is given up only
// once all of it went out, so a full port delays it without loss.
bool finish_line() {
  const bool sent = sendbuffer(PRNPORT, &currentbuff) && sendbuffer(PRNPORT, &termbuff) &&
                    sendbuffer(PRNPORT, &cutbuff);
  if (sent) {
    linebuffReset();
    line_pending = false;
  }
  return sent;
}

void init_line_assembly() {
  properties_register_enum("printer.timeouts", enum_timeouts);
  properties_register_enum("printer.errmode", enum_errmode);
  int timeouts = FILTER_TIMEOUT_STANDARD;
  int errmode = FILTER_ERR_RESYNC;
  uint8_t pos_bypass = 0;
  properties_get_enum("printer.timeouts", &timeouts);
  properties_get_enum("printer.errmode", &errmode);
  properties_get_bool("printer.pos_bypass", &pos_bypass);
  line_pending = false;
  linebuffInit(timeouts, errmode == FILTER_ERR_RESYNC, pos_bypass != 0);
}

}  // namespace

void setEnabled(bool on) { enabled = on; }
bool getEnabled() { return enabled; }

void filter_init() {
  // The control table and code pages of the image the filter starts with.
  load_control_file();
  init_conversion_tables();
  init_line_assembly();
}

void filterNewConfig() {
  // A new image brings its own control table and code pages.
  load_control_file();
  init_conversion_tables();
  linebuffReset();
}

bool filterIdle() { return !line_pending && ring_empty(&forcebuf) && !linebuffIsBusy(); }

// Until the receipt filter is in place every completed line goes straight to
// the printer. POS input waits while a line cannot go out in full.
void handlefilter() {
  bool moved = pass_printer_replies();
  if (config_ctrlsize() == 0 && !line_pending && ring_empty(&forcebuf) && !linebuffIsBusy()) {
    if (pass_pos_stream()) sync_poll_now();
    return;
  }
  moved |= send_forced();
  if (line_pending && !finish_line()) {
    if (moved) sync_poll_now();
    return;
  }
  for (int i = 0; i < INPUT_CALLS_PER_PASS; ++i) {
    const PRINTACTIONS action = handlePOSInput();
    moved |= send_forced();
    if (takes_line(action)) {
      moved = true;
      line_pending = true;
      if (!finish_line()) break;
    } else if (!inputCharReady()) {
      break;
    }
  }
  if (moved) sync_poll_now();
}
