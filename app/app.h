// The application: starts, reloads and stops the receipt engine and its
// support modules, each list in one place, and runs their polls in a fixed
// order in every run-loop pass.
#pragma once

#include "support/object.h"

enum app_cmd_t : int {
  CMD_TOK_RESET = 0,
  CMD_TOK_DEBUG = 1,
  CMD_TOK_FORCE_UPGRADE = 2,
  CMD_TOK_KILL_PERSIST = 3,
  CMD_TOK_SET_BYPASS = 4,
};

enum app_reload_t : int {
  APP_RELOAD_NEW_IMAGE,  // a newly stored configuration image is mounted first
  APP_RELOAD_ROLE,       // the engine's role changed: the other role's files
};

void app_init();
void app_poll();
// Maps every configuration file again and re-initialises the receipt side;
// ports, properties, the receipt journal and the scriptlet state stay, and
// with a new image so do the fired triggers of a receipt not yet cut. A new
// image that is refused changes nothing.
void app_reload(app_reload_t reason);
void app_cleanup();
void app_lock();
void app_unlock();
bool app_is_idle();
const char *app_upgrade_status();  // what keeps the engine busy: "Devmgr", "Preparse" or "Ok"
void app_status_report();
void app_report();
void app_command_handler(void *ud, object_t *arg);
void app_state_callback(void *ud, object_t *graph);
