// `timer`: named one-shot timers. Each timer is an interpreter object, so
// that a timer nobody holds any more goes with its callback: an armed timer
// is pinned, a name and a callback hold their timer only weakly. The C list
// of live timers lets the poll find the due ones; an object leaves it when
// the collector finalises it, never earlier, and the poll holds the timer it
// works on on the stack, so it never follows a pointer the collector freed.
// Each callback runs with a budget of its own, so that none is stopped for
// another's work; once the callbacks of one poll have spent one budget's
// worth between them, the poll starts no further callback, and the timers
// still due wait for the host's next service call, however many there are.
// Callbacks are scripts' own work: they wait while a byte of the POS waits,
// until they are overdue and take a turn between two lines (or the road
// waits on a printer that takes nothing), and take turns with the other
// kinds of such work within its share of the engine's time
// (app/script_share.h). A timer whose
// callback ran goes to the end of the list, so that every due timer has
// its turn before any runs twice. At a stop the host moves the engine's
// clock on for the print road only: timers keep to the time they were told.
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/ltimer.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/scriptlet_budget.h"

namespace {

constexpr size_t TIMER_NAME_SIZE = 48;  // a name as the log shows it, cut

struct ltimer_t {
  ltimer_t *prev;
  ltimer_t *next;
  int valid;             // in the list
  bool armed;
  timer_val_t expires;  // tick at which it fires, while armed
  bool stop_logged;      // its callback was stopped by a limit, and that was said
  uint64_t turn;         // the poll in which its callback last ran
  char name[TIMER_NAME_SIZE];
};

bool overran = false;            // the last poll's callbacks spent a budget's worth
bool held = false;               // the host stops: timers keep to held_at
timer_val_t held_at = 0;
uint32_t overran_in_call = 0;    // in this service call
uint64_t polls = 0;              // counts polls, to tell a timer that ran in this one

// Names are any value but nil: texts and numbers as they read, others by type.
void keep_name(lua_State *L, int index, ltimer_t *t) {
  const int type = lua_type(L, index);
  const char *text = type == LUA_TSTRING || type == LUA_TNUMBER ? lua_tostring(L, index) : lua_typename(L, type);
  std::strncpy(t->name, text ? text : "?", TIMER_NAME_SIZE - 1);
  t->name[TIMER_NAME_SIZE - 1] = '\0';
}

ltimer_t *ltimer_list = nullptr;  // newest first, then those whose callbacks ran, the latest last
ltimer_t *ltimer_tail = nullptr;

// The registry keys of the four tables: addresses no script can make.
char metatable_key;
char pins_key;       // armed timer's address -> the timer
char names_key;      // name -> timer, weak values
char callbacks_key;  // timer -> callback, weak keys

void push_registry(lua_State *L, char &key) {
  lua_pushlightuserdata(L, &key);
  lua_rawget(L, LUA_REGISTRYINDEX);
}

void set_registry(lua_State *L, char &key) {  // the value on top
  lua_pushlightuserdata(L, &key);
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

void new_table_with_mode(lua_State *L, const char *mode) {
  lua_newtable(L);
  if (!mode) return;
  lua_createtable(L, 0, 1);
  lua_pushstring(L, mode);
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
}

void link(ltimer_t *t) {
  t->prev = nullptr;
  t->next = ltimer_list;
  if (ltimer_list) ltimer_list->prev = t;
  else ltimer_tail = t;
  ltimer_list = t;
  t->valid = 1;
}

void unlink(ltimer_t *t) {
  if (!t->valid) return;
  if (t->prev) t->prev->next = t->next;
  else ltimer_list = t->next;
  if (t->next) t->next->prev = t->prev;
  else ltimer_tail = t->prev;
  t->prev = t->next = nullptr;
  t->valid = 0;
}

// To the end of the list: the timers that have waited longest come first.
void to_tail(ltimer_t *t) {
  if (!t->valid || t == ltimer_tail) return;
  unlink(t);
  t->prev = ltimer_tail;
  ltimer_tail->next = t;
  ltimer_tail = t;
  t->valid = 1;
}

int collect(lua_State *L) {
  if (auto *t = static_cast<ltimer_t *>(lua_touserdata(L, 1))) unlink(t);
  return 0;
}

// The live timer of that name on the stack, or nothing pushed and null.
ltimer_t *push_named(lua_State *L, int name) {
  if (lua_isnoneornil(L, name)) return nullptr;
  push_registry(L, names_key);
  lua_pushvalue(L, name);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  auto *t = static_cast<ltimer_t *>(lua_touserdata(L, -1));
  if (t && t->valid) return t;
  lua_pop(L, 1);
  return nullptr;
}

// Pins the timer on top of the stack (armed), or lets it go.
void pin(lua_State *L, ltimer_t *t, bool pinned) {
  push_registry(L, pins_key);
  lua_pushlightuserdata(L, t);
  if (pinned)
    lua_pushvalue(L, -3);
  else
    lua_pushnil(L);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

void disarm(lua_State *L, ltimer_t *t) {
  t->armed = false;
  t->expires = 0;
  pin(L, t, false);
}

int refuse(lua_State *L, const char *why) {
  lua_pushnil(L);
  lua_pushstring(L, why);
  return 2;
}

int set(lua_State *L) {
  if (lua_gettop(L) < 3) return refuse(L, "err: require atleast 3 parameters");
  const int32_t period = lua_isnumber(L, 2) ? static_cast<int32_t>(lua_tointeger(L, 2)) : 0;
  if (period <= 0) return refuse(L, "err: timers must have periods must be > 0");
  if (!lua_isfunction(L, 3)) return refuse(L, "err: timers must provide a callback function");
  if (lua_isnil(L, 1)) return refuse(L, "err: timers must have a name");  // no table takes nil as a key
  ltimer_t *t = push_named(L, 1);
  if (!t) {
    t = static_cast<ltimer_t *>(lua_newuserdata(L, sizeof(ltimer_t)));
    *t = ltimer_t{};
    keep_name(L, 1, t);
    push_registry(L, metatable_key);
    lua_setmetatable(L, -2);
    link(t);
    push_registry(L, names_key);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 1);
  }
  t->expires = timer_ticks() + static_cast<timer_val_t>(period);
  t->armed = true;
  push_registry(L, callbacks_key);
  lua_pushvalue(L, -2);
  lua_pushvalue(L, 3);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  pin(L, t, true);
  lua_pushboolean(L, 1);
  return 1;
}

int cancel(lua_State *L) {
  if (ltimer_t *t = push_named(L, 1)) disarm(L, t);
  return 0;
}

int cancel_all(lua_State *L) {
  for (ltimer_t *t = ltimer_list; t; t = t->next) {
    t->armed = false;
    t->expires = 0;
  }
  lua_newtable(L);
  set_registry(L, pins_key);
  return 0;
}

int is_active(lua_State *L) {
  const ltimer_t *t = push_named(L, 1);
  lua_pushboolean(L, t && t->armed ? 1 : 0);
  return 1;
}

// Across the wrap of the tick count: due once the ticks are no more than
// half the range before the expiry.
bool due(const ltimer_t *t, timer_val_t now) {
  return t->armed && static_cast<int32_t>(now - t->expires) >= 0;
}

void fire(lua_State *L, ltimer_t *t) {
  // Armed timers are pinned under their address: that gives the object.
  push_registry(L, pins_key);
  lua_pushlightuserdata(L, t);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (lua_touserdata(L, -1) != t) {  // not pinned: nothing holds it to call
    lua_pop(L, 1);
    t->armed = false;
    return;
  }
  disarm(L, t);
  push_registry(L, callbacks_key);
  lua_pushvalue(L, -2);
  lua_rawget(L, -2);
  lua_remove(L, -2);
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  char who[sizeof "scriptlet timer " + TIMER_NAME_SIZE];
  xprint_snf(who, sizeof who, "scriptlet timer %s", t->name);
  script_share_enter(SCRIPT_WORK_TIMER);  // scripts' own work: what it queues or raises is too
  scriptlet_budget_enter(L, who);
  if (lua_pcall(L, 0, 0, 0) != 0) {
    // A callback that arms its timer again and runs into a limit would say
    // so on every pass: once is enough.
    const bool stopped = scriptlet_budget_spent();
    const char *message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
    if (!stopped || !t->stop_logged)
      logger_error("scriptlet timer %s: callback failed - %s%s", t->name, message,
                   stopped ? " (further stops of this timer are not logged)" : "");
    t->stop_logged = t->stop_logged || stopped;
    lua_pop(L, 1);
  }
  scriptlet_budget_leave();
  script_share_leave();
  // The timer stays on the stack until here: its place in the list holds.
}

const luaL_Reg functions[] = {
    {"set", set}, {"cancel", cancel}, {"cancelAll", cancel_all}, {"isActive", is_active}, {nullptr, nullptr},
};

}  // namespace

void ltimer_init() {
  ltimer_list = nullptr;
  ltimer_tail = nullptr;
  overran = false;
  held = false;
  polls = 0;
}

int ltimer_register(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, collect);
  lua_setfield(L, -2, "__gc");
  set_registry(L, metatable_key);
  lua_newtable(L);
  set_registry(L, pins_key);
  new_table_with_mode(L, "v");
  set_registry(L, names_key);
  new_table_with_mode(L, "k");
  set_registry(L, callbacks_key);
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}

void ltimer_hold() {
  if (held) return;
  held = true;
  held_at = timer_ticks();
}

bool ltimer_armed() {
  for (const ltimer_t *t = ltimer_list; t; t = t->next)
    if (t->armed) return true;
  return false;
}

void ltimer_poll() {
  lua_State *L = scriptlet_get();
  if (!L) return;
  lua_settop(L, 0);
  if (overran && overran_in_call == slavemain_service_calls()) return;
  overran = false;
  const timer_val_t now = held ? held_at : timer_ticks();
  const uint64_t poll = ++polls;
  int64_t instructions = 0;  // what this poll's callbacks spent between them
  uint64_t cpu_us = 0;
  // Timers that ran in this poll have gone to the end: meeting one ends the
  // walk.
  for (ltimer_t *t = ltimer_list; t && t->turn != poll;) {
    if (!due(t, now)) {
      t = t->next;
      continue;
    }
    // Due timers wait behind the POS, and for scripts' share of the
    // engine's time.
    if (!filter_scripts_own_work_may_start(SCRIPT_WORK_TIMER)) break;
    fire(L, t);
    t->turn = poll;
    ltimer_t *next = t->next;
    to_tail(t);
    lua_settop(L, 0);  // lets the timer go
    instructions += scriptlet_budget_used();
    cpu_us += scriptlet_budget_cpu_us();
    if (instructions >= SCRIPTLET_INSTRUCTION_LIMIT || cpu_us >= uint64_t{SCRIPTLET_CPU_CEILING_MS} * 1000u) {
      overran = true;
      overran_in_call = slavemain_service_calls();
      break;
    }
    t = next;
  }
}
