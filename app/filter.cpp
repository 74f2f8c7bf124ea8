#include "app/filter.h"

#include "app/codepage.h"
#include "app/ctrl.h"
#include "bsp/device.h"
#include "bsp/netbuff.h"
#include "bsp/sync.h"

namespace {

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

}  // namespace

namespace {
bool enabled = true;
}  // namespace

void setEnabled(bool on) { enabled = on; }
bool getEnabled() { return enabled; }

void filter_init() {
  // The control table and code pages of the image the filter starts with.
  load_control_file();
  init_conversion_tables();
}

void filterNewConfig() {
  // A new image brings its own control table and code pages.
  load_control_file();
  init_conversion_tables();
}

// Without a receipt in progress the filter holds nothing and is always idle.
bool filterIdle() { return true; }

// Until the receipt road is in place, the POS stream reaches the printer
// unchanged and printer replies reach the POS unchanged.
void handlefilter() {
  bool moved = pass_through(netbuff0_rx_data, netbuff1_ioctl, netbuff1_tx_data);
  moved |= pass_through(netbuff1_rx_data, netbuff0_ioctl, netbuff0_tx_data);
  if (moved) sync_poll_now();
}
