#include "app/app.h"

#include "app/logger.h"
#include "bsp/device.h"
#include "bsp/heap.h"
#include "bsp/netbuff.h"
#include "bsp/registry.h"
#include "bsp/slavemain.h"
#include "bsp/sync.h"
#include "support/blob.h"
#include "support/command.h"
#include "support/properties.h"
#include "support/property_defaults.h"
#include "support/service.h"
#include "support/upgrade.h"

namespace {

// A default is written only where nothing is stored: a key that the full
// cache could not take still has its file, and that value stands.
bool property_missing(const char *name) {
  if (properties_get(name)) return false;
  registry_entry_t cached;
  return registry_get(&cached, name) == 0 || !registry_stored(name);
}

void write_missing_property_defaults() {
  auto *missing = static_cast<property_t *>(heap_alloc(sizeof(property_t) * PROPERTY_DEFAULT_COUNT, HEAP_TAG));
  if (!missing) return;
  int n = 0;
  for (const property_t &row : property_defaults)
    if (property_missing(row.name)) missing[n++] = row;
  if (n > 0) properties_setn(missing, n);
  heap_free(missing, HEAP_TAG);
}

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

struct poll_step {
  const char *marker;
  void (*poll)();
};

constexpr poll_step support_polls[] = {
    {"app: blob poll", blob_poll},
    {"app: command poll", command_poll},
    {"app: properties poll", properties_poll},
    {"app: service poll", service_poll},
};

}  // namespace

void app_init() {
  upgrade_init();
  registry_load();
  upgrade_load();
  service_init(static_cast<int>(slave_id()));
  properties_init();
  write_missing_property_defaults();
  blob_init();
  command_init();
  logger_init();
  logger_log(LOG_POWERUP, nullptr, 0);
}

void app_poll() {
  for (const poll_step &step : support_polls) {
    slave_track(step.marker);
    step.poll();
  }
  // Until the receipt road is in place, the POS stream reaches the printer
  // unchanged and printer replies reach the POS unchanged.
  bool moved = pass_through(netbuff0_rx_data, netbuff1_ioctl, netbuff1_tx_data);
  moved |= pass_through(netbuff1_rx_data, netbuff0_ioctl, netbuff0_tx_data);
  if (moved) sync_poll_now();
  slave_track("app: poll done");
}

void app_cleanup() {
  upgrade_cleanup();
  registry_delete();
  properties_cleanup();
  command_terminate();
}
