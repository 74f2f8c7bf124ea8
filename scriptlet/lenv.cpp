// `env`: the terminal, its clock, the host's alert images and engine events.
#include <cstdio>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"
#include "scriptlet/script_refusal.h"

namespace {

int posid(lua_State *L) {
  char text[12];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(slave_id()));
  lua_pushstring(L, text);
  return 1;
}

int print_mode(lua_State *L) {
  const bool duplicate = (config->parseOpts & PARSE_SUPPRESSED_MODE) != 0 || slave_suppress_req() != 0;
  lua_pushstring(L, duplicate ? "DUPLICATE" : "ALL");
  return 1;
}

int get_heap_stats(lua_State *L) {
  heap_stats_t stats;
  heap_get_stats(&stats);
  for (uint32_t value : {stats.used, stats.max, stats.allocs, stats.frees})
    lua_pushinteger(L, static_cast<lua_Integer>(value));
  return 4;
}

int push_time(lua_State *L, const rtc_t &t) {
  for (int value : {int{t.year}, int{t.mon}, int{t.mday}, int{t.hour}, int{t.min}, int{t.sec}, int{t.wday}})
    lua_pushinteger(L, value);
  return 7;
}

int get_time_local(lua_State *L) {
  rtc_t t;
  rtc_localtime(&t);
  return push_time(L, t);
}

int get_time_utc(lua_State *L) {
  rtc_t t;
  rtc_utctime(&t);
  return push_time(L, t);
}

// A heap dump writes a line for every live block, two numbers formatted in
// each: the lines are charged before they are written.
constexpr size_t DUMP_LINE_CHARGE = 2 * LUAI_CHARGENUM2STR + 40 * LUAI_CHARGEBYTE;

size_t live_blocks;
void count_block(const heap_block_info_t *) { ++live_blocks; }

int dump_heap(lua_State *L) {
  live_blocks = 0;
  heap_traverse_blocks(0, count_block);
  lua_charge(L, live_blocks * DUMP_LINE_CHARGE);
  filter_dump_heap(script_int_arg(L, 1));
  return 0;
}

int get_site_param(lua_State *L) {
  const char *name = script_text_arg(L, 1);
  const char *value = name ? find_param(name) : nullptr;
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
  return 1;
}

// The heap keeps no trace; were it to, each line would go to the printer.
void trace_to_printer(const heap_block_info_t *info) {
  Print(PRNPORT, "%s\r\n", info && info->ud ? static_cast<const char *>(info->ud) : "");
}

int trace_heap(lua_State *) {
  heap_set_tracer(trace_to_printer);
  heap_check("CHK");
  return 0;
}

int force_signs_negative(lua_State *L) {
  if (lua_gettop(L) >= 1) filter_force_signs((script_int_arg(L, 1) & 0xFF) != 0);
  return 0;
}

int is_online(lua_State *L) {
  lua_pushinteger(L, net_is_active() ? 1 : 0);
  return 1;
}

int is_idle(lua_State *L) {
  lua_pushinteger(L, filterIdle() ? 1 : 0);
  return 1;
}

// What an alert's texts are to the host. The GUID names the picture, a
// block of the image: no block's GUID is longer. The token keys the alert
// window and begins its answers ("<token>=ok", "<token>~"), which no
// trigger reads past DEVMGR_INPUT_MAX.
constexpr size_t ALERT_GUID_MAX = GUID_TEXT_SIZE - 1;
constexpr size_t ALERT_TOKEN_MAX = DEVMGR_INPUT_MAX - (sizeof "=ok" - 1);
constexpr char GUID_TOO_LONG[] = "the GUID has %lu bytes, longer than any block's GUID (at most %lu)";
constexpr char TOKEN_TOO_LONG[] = "the token has %lu bytes, too long for the alert's answers to be read (at most %lu)";
constexpr int ALERT_REASON_SIZE = 120;  // either reason with a length of ten digits

// A text longer than the host can use refuses the call: false and the
// reason are pushed. False when it fits.
bool refused_as_too_long(lua_State *L, const char *function, const char *reason_format, size_t length, size_t most) {
  if (length <= most) return false;
  char reason[ALERT_REASON_SIZE];
  xprint_snf(reason, sizeof reason, reason_format, length, most);
  script_refuse(L, function, reason);
  return true;
}

// The host copies, logs and looks up the texts it is handed: charged as
// bytes a C loop handles.
void charge_handed(lua_State *L, size_t bytes) { lua_charge(L, bytes * LUAI_CHARGEBYTE); }

int set_alert_image_(lua_State *L) {
  constexpr const char *function = "env.set_alert_image";
  if (lua_gettop(L) != 2) return 0;
  size_t guid_length = 0, token_length = 0;
  const char *guid = script_text_arg(L, 1, &guid_length);
  const char *token = script_text_arg(L, 2, &token_length);
  if (!guid || !token) return 0;
  if (refused_as_too_long(L, function, GUID_TOO_LONG, guid_length, ALERT_GUID_MAX) ||
      refused_as_too_long(L, function, TOKEN_TOO_LONG, token_length, ALERT_TOKEN_MAX))
    return 2;
  charge_handed(L, guid_length + token_length);
  set_alert_image(guid, token);
  return 0;
}

int display_alert_image_(lua_State *L) {
  if (lua_gettop(L) != 5) return 0;
  size_t token_length = 0;
  const char *token = script_text_arg(L, 4, &token_length);
  if (!token) return 0;
  if (refused_as_too_long(L, "env.display_alert_image", TOKEN_TOO_LONG, token_length, ALERT_TOKEN_MAX)) return 2;
  charge_handed(L, token_length);
  display_alert_image(script_int_arg(L, 1), script_int_arg(L, 2), script_int_arg(L, 3), token,
                      lua_toboolean(L, 5) ? 1 : 0);
  return 0;
}

int activation_output(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  if (const char *guid = script_text_arg(L, 1)) devmgr_set_activation(guid);
  return 0;
}

int event(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  size_t length = 0;
  if (const char *name = script_text_arg(L, 1, &length)) {
    lua_charge(L, length * LUAI_CHARGEBYTE);  // matched against the event triggers
    filter_event(name);
  }
  return 0;
}

const luaL_Reg functions[] = {
    {"posid", posid},
    {"print_mode", print_mode},
    {"get_heap_stats", get_heap_stats},
    {"get_time_local", get_time_local},
    {"get_time_utc", get_time_utc},
    {"dump_heap", dump_heap},
    {"get_site_param", get_site_param},
    {"trace_heap", trace_heap},
    {"force_signs_negative", force_signs_negative},
    {"is_online", is_online},
    {"is_idle", is_idle},
    {"set_alert_image", set_alert_image_},
    {"display_alert_image", display_alert_image_},
    {"activation_output", activation_output},
    {"event", event},
    {nullptr, nullptr},
};

}  // namespace

int lenv_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
