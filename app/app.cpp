#include "app/app.h"

#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/device/devmgr.h"
#include "app/logger.h"
#include "app/script_share.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/printer/testprint.h"
#include "app/receipt/chit.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/road/linebuff.h"
#include "app/road/preparse.h"
#include "app/trigger/trigger.h"
#include "app/value/vvm_pool.h"
#include "bsp/heap.h"
#include "bsp/registry.h"
#include "bsp/slavemain.h"
#include "net/ipoe.h"
#include "net/mcast.h"
#include "net/netkey.h"
#include "scriptlet/scriptlet.h"
#include "support/blob.h"
#include "support/bypass.h"
#include "support/command.h"
#include "support/properties.h"
#include "support/property_defaults.h"
#include "support/service.h"
#include "support/state.h"
#include "support/stream.h"
#include "support/upgrade.h"

namespace {

struct app_command_t {
  const char *command;
  app_cmd_t tok;
};

constexpr app_command_t app_commands[] = {
    {"RESET", CMD_TOK_RESET},
    {"DEBUG", CMD_TOK_DEBUG},
    {"FORCE_UPGRADE", CMD_TOK_FORCE_UPGRADE},
    {"KILL_PERSIST", CMD_TOK_KILL_PERSIST},
    {"SET_BYPASS", CMD_TOK_SET_BYPASS},
};

bool lock;

// What the support library and the site link learn from the application.
constexpr state_report_source_t report_source = {config_id, devmgr_net_ver, logger_get_flags};

void log_service_error(const char *fmt, xprint_list args) { logger_log_fv(LOG_ERROR, fmt, args); }

const char *allowed_servers() { return properties_get(ALLOWED_SERVERS_PROPERTY); }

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

// Each poll after its track marker. Called straight rather than from a
// table, so that a poll with nothing to do costs no more than its check.
void run(const char *marker, void (*poll)()) {
  slave_track(marker);
  poll();
}

void support_polls() {
  run("app: blob poll", blob_poll);
  run("app: bypass poll", bypass_poll);
  run("app: command poll", command_poll);
  run("app: properties poll", properties_poll);
  run("app: service poll", service_poll);
  run("app: state poll", state_poll);
  run("app: stream poll", stream_poll);
  run("app: upgrade poll", upgrade_poll);
  run("app: support poll", [] { run("app: pp poll", pp_poll); });
  run("app: vvm poll", vvm_pool_poll);
}

void receipt_polls() {
  run("app: devmgr poll", devmgr_poll);
  run("app: filter poll", handlefilter);
  run("app: scriptlet poll", scriptlet_poll);
}

// A new image replaces the one that every configuration pointer points
// into, so it waits until the receipt side holds nothing read from the old
// one: no printer command under way (the pre-parser or line assembly still
// collecting it, or its data still to come: framed afresh by the new
// control table, its data would print as text), no line under way or held
// back by the pre-parser, no print job, the printer done with what it was
// sent. It then takes effect at the end of a receipt (a cut, or the
// filter's idle). A till whose receipts never end so (no cut, never 5 s
// without a line) takes it between two lines once it has waited
// CONFIG_WAIT_MOST_MS, unless that receipt is held back to be printed at
// its end. A receipt not yet cut keeps what its triggers fired
// (filterNewConfig). The log says once that it waits and why.
constexpr uint32_t CONFIG_WAIT_MOST_MS = 60'000;
// A wait shorter than this (a line's blocks printing, the pause that
// releases the lines held back) is not worth a line in the log.
constexpr uint32_t CONFIG_WAIT_TOLD_MS = 2'000;

bool new_image_waiting = false;
timer_val_t new_image_since = 0;
bool new_image_told = false;

const char *new_image_waits_for(bool waited_long) {
  if (pp_in_sequence() || linebuffIsBusy()) return "a printer command is still arriving";
  if (pp_holds_input()) return "lines of the POS are held until it pauses";
  if (linebuffHoldsLine()) return "a line of the POS has not ended";
  if (filterIsBusy()) return "a line's blocks are printing";
  if (!receiptIdle()) return "print jobs wait";
  if (!printerIsIdle()) return "the printer has not yet taken what it was sent";
  if (filterReceiptEnded()) return nullptr;
  if (!waited_long) return "a receipt is under way; it ends at a cut, or once no line comes for 5 s";
  if (inputSelected() != csNormal) return "a stored receipt is printing again";
  if (filter_output_suppressed()) return "the receipt under way is held back until its end";
  return nullptr;
}

void apply_new_configuration() {
  if (upgrade_new(UPGRADE_TYPE_CONFIG) != 1) {
    new_image_waiting = false;
    return;
  }
  if (!new_image_waiting) {
    new_image_waiting = true;
    new_image_since = timer_ticks();
    new_image_told = false;
  }
  const uint32_t waited = timer_elapsed(new_image_since);
  const char *why = new_image_waits_for(waited >= CONFIG_WAIT_MOST_MS);
  if (!why) {
    if (new_image_told)
      debug_write(0, "New configuration image (version %08lx) takes effect after waiting %lu ms\r\n",
                  upgrade_stored_config_version(), waited);
    new_image_waiting = false;
    app_reload(APP_RELOAD_NEW_IMAGE);
    return;
  }
  if (new_image_told || waited < CONFIG_WAIT_TOLD_MS) return;
  new_image_told = true;
  debug_write(0,
              "New configuration image (version %08lx) is stored and waits to take effect: %s; it takes effect at "
              "the receipt's end, or between two lines once it has waited %lu s\r\n",
              upgrade_stored_config_version(), why, CONFIG_WAIT_MOST_MS / 1000u);
}

}  // namespace

void app_init() {
  // The event log and its upload buffer first: what the start finds wrong
  // (a stored image that cannot be used) stays in them for the site
  // controller and the diagnostics print.
  blob_init();
  logger_init();
  upgrade_init();
  upgrade_set_app_lock(app_lock);
  upgrade_set_image_check(config_check_image);
  upgrade_set_error_log(logger_errorv);
  registry_load();
  upgrade_load();
  stream_init();
  service_init(static_cast<int>(slave_id()));
  service_set_error_log(log_service_error);
  vvm_pool_init();
  properties_init();
  ipoe_set_server_list(allowed_servers);
  write_missing_property_defaults();
  ipoe_set_slave_id(static_cast<uint8_t>(slave_id()));
  bypass_init();
  command_init();
  state_init();
  state_set_report_source(&report_source);
  script_share_init();
  scriptlet_init();
  config_init();
  net_set_interface(&ipoe_net_iface);
  mcast_set_interface(&ipoe_mcast_iface);
  netkey_load();
  gizmoio_init();
  ctrl_init();
  config_load();
  receipt_init();
  filter_init();
  devmgr_init();
  trigger_init();
  for (const app_command_t &c : app_commands)
    command_register(c.command, app_command_handler, reinterpret_cast<void *>(static_cast<uintptr_t>(c.tok)));
  state_set_callback(app_state_callback, nullptr);
  logger_log(LOG_POWERUP, nullptr, 0);
}

void app_poll() {
  support_polls();
  apply_new_configuration();
  receipt_polls();
  slave_track("app: poll done");
}

void app_reload(app_reload_t reason) {
  // A refused image changed nothing: what was read from the one in use holds.
  if (reason == APP_RELOAD_NEW_IMAGE && upgrade_load() != 0) return;
  config_load();
  filterNewConfig(reason == APP_RELOAD_NEW_IMAGE);  // the printer pump included
  trigger_init();     // the table of the image and role now in force
}

void app_cleanup() {
  ctrl_cleanup();
  registry_delete();
  properties_cleanup();
  command_terminate();
  vvm_pool_terminate();  // before the service its entries belong to
  service_terminate();
  stream_terminate();
  upgrade_cleanup();
  filter_cleanup();
  testprint_terminate();  // a print cut short by the stop
  pp_cleanup();
  scriptlet_terminate();
  trigger_release();  // what was prepared from the trigger table
  tranlines_clear();
  chitq_init();  // jobs still queued go with the engine
  receipt_cleanup();
  trandata_terminate();
  logger_terminate();
  // Nothing may point into the image or the tables freed above: a start in
  // the same process finds every module as at load.
  printerCleanup();
  codepage_cleanup();
  config_init();
}

void app_lock() { lock = true; }
void app_unlock() { lock = false; }
bool app_is_idle() { return true; }

const char *app_upgrade_status() {
  if (devmgr_net_busy()) return "Devmgr";
  if (pp_data_ready()) return "Preparse";
  return "Ok";
}

void app_status_report() { logger_log(LOG_CMD, "app idle", 8); }

void app_report() {}

// The application's commands are received and matched; none has an effect.
void app_command_handler(void *, object_t *) {}

void app_state_callback(void *, object_t *graph) {
  object_t *debug = graph ? object_map_get(graph, "debug") : nullptr;
  if (!debug) return;
  int32_t flags = utils_obj_to_int(debug, -1);
  if (flags != 0) logger_set_flags(flags);
}
