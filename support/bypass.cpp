#include "support/bypass.h"

#include "support/properties.h"

namespace {

constexpr const char *MODE_PROPERTY = "bypass.mode";
constexpr const char *ENABLED_PROPERTY = "bypass.enabled";

constexpr property_enum_t bypass_mode_enum[] = {
    {"PORT", BYPASS_PORT, -1},
    {"APPLICATION", BYPASS_APPLICATION, -1},
    {nullptr, 0, -1},
};

struct bypass_state_t {
  bypass_mode_t mode;
  uint8_t enabled;
  bypass_cb_f cb;
  void *ud;
};

bypass_state_t bypass;

}  // namespace

void bypass_init() {
  bypass = bypass_state_t{BYPASS_PORT, 0, nullptr, nullptr};
  properties_register_enum(MODE_PROPERTY, bypass_mode_enum);
  int mode = BYPASS_PORT;
  if (properties_get_enum(MODE_PROPERTY, &mode) == 0) bypass.mode = static_cast<bypass_mode_t>(mode);
  properties_get_bool(ENABLED_PROPERTY, &bypass.enabled);
}

void bypass_poll() {}

bypass_mode_t bypass_get_mode() { return bypass.enabled ? bypass.mode : BYPASS_NONE; }

int bypass_set(uint8_t enabled) {
  bypass.enabled = enabled;
  properties_set(ENABLED_PROPERTY, enabled ? "true" : "false");
  if (bypass.cb) bypass.cb(bypass.ud, bypass_get_mode());
  return 0;
}

int bypass_set_callback(bypass_cb_f cb, void *ud) {
  bypass.cb = cb;
  bypass.ud = ud;
  return 0;
}
