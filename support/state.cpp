#include "support/state.h"

namespace {
state_cb_f state_callback;
void *state_ud;
}  // namespace

// Reports go over the site link; until it exists no reply arrives for the callback.
void state_init() {
  state_callback = nullptr;
  state_ud = nullptr;
}
void state_poll() {}

int state_set_callback(state_cb_f cb, void *ud) {
  state_callback = cb;
  state_ud = ud;
  return 0;
}
