#include "app/device/devmgr.h"

#include <algorithm>
#include <cstring>

#include "app/app.h"
#include "app/blocks/datablocks.h"
#include "app/config/config.h"
#include "app/device/scanner.h"
#include "app/logger.h"
#include "app/receipt/parser.h"
#include "app/receipt/receipt.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/trigger/actions.h"
#include "app/trigger/trigactions.h"
#include "app/trigger/trigger.h"
#include "app/util/buffer.h"
#include "app/value/vtable.h"
#include "bsp/byteorder.h"
#include "bsp/slavemain.h"
#include "bsp/sync.h"
#include "bsp/timer.h"
#include "bsp/version.h"
#include "net/mcast.h"
#include "net/net.h"
#include "support/bypass.h"

namespace {

constexpr int PROC_BUF_SIZE = DEVMGR_INPUT_MAX + 2;  // one character more than a trigger sees, and the NUL
constexpr int POS_POSITION_SIZE = 16;
constexpr int PING_PREFIX_SIZE = 4;  // "PING" before the version text
constexpr int TITLE_CHARS_MAX = (DEVMGR_KEYBOARD_MAX - 1) / 2;
constexpr int MARKER_SIZE = sizeof DEVMGR_WINDOW_MARKER;
constexpr char CMD_NOT_SUPPORTED[] = "CMD NOT SUPPORTED";
constexpr uint8_t DEFERRED_JOB_RESULT = 0;
constexpr uint8_t BLOCK_KIND_SCANNER = 64;
constexpr uint8_t BLOCK_KIND_KEYBOARD = 72;

struct msg_t {
  uint8_t data[DEVMGR_MSG_SIZE];
  int len;
  int framing;  // scanner_frame_t
  int type;     // message kind
};

struct pos_comms_t {
  char name[DEVMGR_POS_NAME_MAX + 1];
  timer_val_t last_contact;
};

enum command_id_t : int {
  CMD_NONE = 0,
  CMD_PRINT_CONFIG = 1,
  CMD_PRINT_PARAMS = 2,
  CMD_PRINT_SITE = 3,
  CMD_PRINT_FLASH = 4,
  CMD_PRINT_DIAGS = 5,
  CMD_PRINT_ERROR = 6,
  CMD_RESET = 7,
};

struct cmd_t {
  const char *cmd;
  command_id_t command_id;
  uint8_t printtype;  // the numbered print it asks for; 0: none
};

const cmd_t commands[] = {
    {"/$-CONFIG", CMD_PRINT_CONFIG, 4}, {"/$-PSLAVE", CMD_PRINT_PARAMS, 2}, {"/$-SSITE", CMD_PRINT_SITE, 1},
    {"/$-SFLSH", CMD_PRINT_FLASH, 7},   {"/$-SDIAG", CMD_PRINT_DIAGS, 5},   {"/$-ERROR", CMD_PRINT_ERROR, 6},
    {"/$-RESET", CMD_RESET, 0},
};

// Host inputs waiting for the next poll, oldest first. A scan from the
// serial scanner and one from the wedge, or a window answer and a scan, may
// come within one poll; each is handled in turn.
msg_t waiting[DEVMGR_INPUTS_WAITING];
int waiting_first;
int waiting_count;
char ping_msg[DEVMGR_PING_TEXT_SIZE];
timer_val_t ping_timer;
bool ping_expired;
pos_comms_t pos_info[DEVMGR_POS_NAMES];
int pos_count;
char pos_position[POS_POSITION_SIZE];
xwchar_t proc_buf[PROC_BUF_SIZE];
xwchar_t window_title[TITLE_CHARS_MAX + 1];
int net_active;
char activation_guid[DEVMGR_GUID_SIZE];

using input_matcher = int (*)(wbuffer_t *input, bool resolved, const uint8_t **walk, RESULTREC *result,
                              const uint8_t **trigger, const uint8_t **actions, int *position, bool *expression);

int match_scanner(wbuffer_t *in, bool resolved, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                  const uint8_t **actions, int *position, bool *expression) {
  return checkscannerinput(in, resolved, walk, result, trigger, actions, position, expression);
}
int match_magcard(wbuffer_t *in, bool, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                  const uint8_t **actions, int *position, bool *expression) {
  return checkmagcardinput(in, walk, result, trigger, actions, position, expression);
}
int match_nimbrel(wbuffer_t *in, bool, const uint8_t **walk, RESULTREC *result, const uint8_t **trigger,
                  const uint8_t **actions, int *position, bool *expression) {
  return checknimbrelinput(in, walk, result, trigger, actions, position, expression);
}

// proc_buf holds the input widened, one character a byte, NUL-terminated.
wbuffer_t widen(const uint8_t *data, int len) {
  wbuffer_t buf;
  wbuffer_setup(&buf, proc_buf, PROC_BUF_SIZE);
  for (int i = 0; i < len; ++i) wbuffer_add(&buf, data[i]);
  wbuffer_null_terminate(&buf);
  return buf;
}

// Every trigger that fires on the input queues its actions as a deferred
// job, with what a pattern captured as the job's parameters. True when one
// of them whose job was queued does not pass the input on: an input whose
// jobs were all refused goes back to the host.
bool run_triggers(wbuffer_t *input, input_matcher match, bool resolved) {
  bool consumed = false;
  const uint8_t *walk = nexttrigger(nullptr);
  const uint8_t *trigger = nullptr;
  const uint8_t *actions = nullptr;
  RESULTREC result{};
  int position = 0;
  bool expression = false;
  while (walk && match(input, resolved, &walk, &result, &trigger, &actions, &position, &expression)) {
    if (expression) receiptSaveField(&result, false);
    vtable_t *params = results_to_vtable(&result);
    const bool queued = receiptAddJob(actions, params, false);
    vtable_destroy(params);
    clearResultRec(&result);
    triggerrec_t t;
    if (queued && trigger_read(trigger, &t) && !(t.options & TRIG_OPT_PASSTHROUGH)) consumed = true;
    expression = false;
  }
  clearResultRec(&result);
  return consumed;
}

bool handling_allowed() { return bypass_get_mode() == BYPASS_NONE; }

// A configured scanner format turns the scan into its first labelled capture.
bool apply_scanner_formats(wbuffer_t *input) {
  if (!config->scanner_formats[0]) return true;
  RESULTREC rec{};
  bool ok = parsetext(proc_buf, config->scanner_formats, 0, &rec) == 1;
  const int field = ok ? firstfield(&rec) : -1;
  const xwchar_t *text = field >= 0 ? rec.fields[field].text : nullptr;
  ok = text != nullptr;
  if (ok) {
    xwchar_t capture[PARSER_TEXT_MAX + 1];
    int n = 0;
    while (n < PARSER_TEXT_MAX && text[n]) capture[n] = text[n], ++n;
    wbuffer_setup(input, proc_buf, PROC_BUF_SIZE);
    wbuffer_add_block(input, capture, static_cast<uint16_t>(n));
    wbuffer_null_terminate(input);
  }
  clearResultRec(&rec);
  return ok;
}

bool handleScannerData(const uint8_t *data, int len, bool resolved) {
  if (len < DEVMGR_SCAN_MIN || len > DEVMGR_INPUT_MAX || !handling_allowed()) return false;
  wbuffer_t input = widen(data, len);
  if (!apply_scanner_formats(&input)) return false;
  return run_triggers(&input, match_scanner, resolved);
}

bool handleMagCardData(const uint8_t *data, int len) {
  if (len > DEVMGR_INPUT_MAX || !handling_allowed()) return false;
  wbuffer_t input = widen(data, len);
  return run_triggers(&input, match_magcard, false);
}

void handleNimbrelData(const uint8_t *data, int len) {
  if (len <= 0 || len > DEVMGR_INPUT_MAX || !handling_allowed()) return;
  wbuffer_t input = widen(data, len);
  run_triggers(&input, match_nimbrel, false);
}

// An input that is exactly a command's text carries it out.
bool process_commands(const uint8_t *data, int len) {
  for (const cmd_t &c : commands) {
    if (std::strlen(c.cmd) != static_cast<size_t>(len) || std::memcmp(c.cmd, data, static_cast<size_t>(len)) != 0)
      continue;
    logger_trace("Devmgr: command %s", c.cmd);
    if (c.printtype) filter_requestprint(c.printtype);
    if (c.command_id == CMD_PRINT_DIAGS && app_is_idle()) app_status_report();
    if (c.command_id == CMD_RESET) sync_terminate();
    return true;
  }
  return false;
}

// Machine input from a keyboard wedge or scanner: a command, a scan or a
// card. A code that began with STX and never got its ETX is not handled.
bool handle_HID_input(const uint8_t *data, int len, int framing) {
  if (framing == SCN_F_STX) return false;
  return process_commands(data, len) || handleScannerData(data, len, false) || handleMagCardData(data, len);
}

void handle_stored_input(msg_t &input) {
  uint8_t *data = input.data;
  int len = input.len;
  data[len] = 0;  // stored inputs always leave room for it
  const int logged = static_cast<int>(strnlen(reinterpret_cast<const char *>(data), static_cast<size_t>(len)));
  switch (input.type) {
    case DEVMGR_KIND_WINDOW:
      logger_log(LOG_TRACE, data, logged);
      if (len > 0 && data[len - 1] == '\n') --len;
      if (len > 0 && data[len - 1] == '\r') --len;
      handleNimbrelData(data, len);
      return;
    case DEVMGR_KIND_KEYBOARD:
    case DEVMGR_KIND_SCAN: {
      const bool keyboard = input.type == DEVMGR_KIND_KEYBOARD;
      logger_log(keyboard ? LOG_KBD_INPUT : LOG_SCAN_INPUT, data, logged);
      if (!handle_HID_input(data, len, input.framing))
        scanner_output_data(keyboard ? SCN_T_NET_HID : SCN_T_NET_SCAN, data, len, input.framing);
      return;
    }
    default: return;
  }
}

// Whether the window that had the focus is one the configuration accepts;
// `title` is the UCS-2 title after the text's NUL, at any alignment.
bool window_accepted(const uint8_t *title, int bytes) {
  if (!config->activewindowexp[0]) return true;
  const int chars = std::min(bytes / 2, TITLE_CHARS_MAX);
  for (int i = 0; i < chars; ++i) window_title[i] = get_le16(title + 2 * i);
  window_title[chars] = 0;
  RESULTREC rec{};
  const int result = parsetext(window_title, config->activewindowexp, 0, &rec);
  clearResultRec(&rec);
  logger_log_f(LOG_TRACE, "Win=%w (%d)", window_title, result);
  return result != 0;
}

const char *input_name(int type) {
  switch (type) {
    case DEVMGR_KIND_KEYBOARD: return "keyboard input";
    case DEVMGR_KIND_SCAN: return "scan";
    default: return "host input";
  }
}

// The slot a new input goes to, or null when every slot holds one that
// waits: that input is said in the log, not kept.
msg_t *new_input(int type, int mlen) {
  if (waiting_count == DEVMGR_INPUTS_WAITING) {
    logger_error("Devmgr: a %s of %d bytes is not taken: %d host inputs wait for the engine already",
                 input_name(type), mlen, DEVMGR_INPUTS_WAITING);
    return nullptr;
  }
  msg_t *slot = &waiting[(waiting_first + waiting_count) % DEVMGR_INPUTS_WAITING];
  ++waiting_count;
  return slot;
}

void store_keyboard(const uint8_t *ptr, int mlen) {
  msg_t *slot = new_input(DEVMGR_KIND_KEYBOARD, mlen);
  if (!slot) return;
  msg_t &input = *slot;
  const auto *nul = static_cast<const uint8_t *>(std::memchr(ptr, 0, static_cast<size_t>(mlen)));
  const int text = nul ? static_cast<int>(nul - ptr) : mlen;
  const bool accepted = !nul || window_accepted(nul + 1, mlen - text - 1);
  int len = text;
  std::memcpy(input.data, ptr, static_cast<size_t>(len));
  input.framing = scanner_getframing(input.data, len);
  len = scanner_strip_framing(input.data, len, input.framing);
  if (!accepted) {
    // The marker goes in front; a text too long to keep with it is cut.
    len = std::min(len, DEVMGR_MSG_SIZE - MARKER_SIZE - 1);
    std::memmove(input.data + MARKER_SIZE, input.data, static_cast<size_t>(len));
    std::memcpy(input.data, DEVMGR_WINDOW_MARKER, MARKER_SIZE);
    len += MARKER_SIZE;
  }
  input.data[len] = 0;
  input.len = len;
  input.type = DEVMGR_KIND_KEYBOARD;
}

void store_input(int type, const uint8_t *ptr, int mlen, bool framed) {
  msg_t *slot = new_input(type, mlen);
  if (!slot) return;
  msg_t &input = *slot;
  std::memcpy(input.data, ptr, static_cast<size_t>(mlen));
  input.framing = framed ? scanner_getframing(input.data, mlen) : SCN_F_NONE;
  input.len = framed ? scanner_strip_framing(input.data, mlen, input.framing) : mlen;
  input.data[input.len] = 0;
  input.type = type;
}

// An input longer than its field is not taken at all: said with its
// length, so that what vanished can be found.
void drop_oversize(int type, int len, int most) {
  logger_error("Devmgr: a %s of %d bytes is not taken: at most %d are", input_name(type), len, most);
}

void register_pos(const uint8_t *name, int len) {
  len = static_cast<int>(strnlen(reinterpret_cast<const char *>(name), static_cast<size_t>(len)));
  if (len < 1 || len > DEVMGR_POS_NAME_MAX) return;
  for (int i = 0; i < pos_count; ++i) {
    if (std::strlen(pos_info[i].name) == static_cast<size_t>(len) &&
        std::memcmp(pos_info[i].name, name, static_cast<size_t>(len)) == 0) {
      pos_info[i].last_contact = timer_ticks();
      return;
    }
  }
  if (pos_count >= DEVMGR_POS_NAMES) return;
  pos_comms_t &p = pos_info[pos_count++];
  std::memcpy(p.name, name, static_cast<size_t>(len));
  p.name[len] = 0;
  p.last_contact = timer_ticks();
}

void answer_ping() {
  char answer[DEVMGR_PING_TEXT_SIZE];
  if (pos_count < 2) {
    xprint_snf(answer, sizeof answer, "PONGv%u.%u.%u %012lu %s", ver_software.major, ver_software.minor,
               ver_software.patch, slave_id(), config_id());
  } else {
    xprint_snf(answer, sizeof answer, "PONG~%s %s %s %s %s", pos_info[0].name, pos_info[1].name, pos_info[2].name,
               pos_info[3].name, pos_info[4].name);
  }
  devmgr_pos_send(reinterpret_cast<const uint8_t *>(answer), static_cast<int>(std::strlen(answer)),
                  DEVMGR_KIND_PING, false);
}

// "PING", the version text up to a space, then the POS name.
void process_ping(const uint8_t *ptr, int mlen) {
  const int skip = std::min(mlen, PING_PREFIX_SIZE);
  const uint8_t *rest = ptr + skip;
  const int restlen = mlen - skip;
  const auto *space = static_cast<const uint8_t *>(std::memchr(rest, ' ', static_cast<size_t>(restlen)));
  const int version = space ? static_cast<int>(space - rest) : restlen;
  const int kept = std::min(version, DEVMGR_PING_TEXT_SIZE - 1);
  std::memcpy(ping_msg, rest, static_cast<size_t>(kept));
  ping_msg[kept] = 0;
  if (space) register_pos(space + 1, restlen - version - 1);
  ping_timer = timer_ticks();
  ping_expired = false;
  answer_ping();
}

void check_link() {
  const int active = net_is_active() ? 1 : 0;
  if (active == net_active) return;
  net_active = active;
  filter_event(active ? "SYS_NET_UP" : "SYS_NET_DOWN");
}

void forget_silent_pos() {
  int kept = 0;
  for (int i = 0; i < pos_count; ++i) {
    if (timer_elapsed(pos_info[i].last_contact) > DEVMGR_POS_NAME_LIFE_MS) continue;
    if (kept != i) pos_info[kept] = pos_info[i];
    ++kept;
  }
  for (int i = kept; i < pos_count; ++i) pos_info[i] = pos_comms_t{};
  pos_count = kept;
}

// The block's content through the keyboard reader; the bytes, at most
// DEVMGR_BLOCK_OUTPUT_MAX, go to `send` unless there are none.
template <class Send>
void output_block(const uint8_t *block, Send send) {
  datablock_view view;
  if (!datablock_read(block, &view)) return;
  xbuffer_t out;
  xbuffer_setup(&out);
  decode_block(&out, view.content, view.content_size);
  const int len = std::min<int>(out.cnt, DEVMGR_BLOCK_OUTPUT_MAX);
  if (len > 0) send(view.flags & BLOCK_KIND_MASK, out.ptr, len);
  xbuffer_clear(&out);
}

}  // namespace

void devmgr_init() {
  waiting_first = 0;
  waiting_count = 0;
  ping_msg[0] = 0;
  ping_timer = timer_ticks();
  ping_expired = false;
  for (pos_comms_t &p : pos_info) p = pos_comms_t{};
  pos_count = 0;
  net_active = 0;
  activation_guid[0] = 0;
  xprint_snf(pos_position, sizeof pos_position, "%lu", slave_id());
  scanner_init();
  char name[MCAST_ADDR_MAX + 1];
  xprint_snf(name, sizeof name, "SLAVE%s", pos_position);
  mcast_set_address(name);
}

void devmgr_process_msg(int type, const uint8_t *ptr, int mlen) {
  if (ptr && mlen >= 0) {
    switch (type) {
      case DEVMGR_KIND_KEYBOARD:
        if (mlen > DEVMGR_KEYBOARD_MAX)
          drop_oversize(type, mlen, DEVMGR_KEYBOARD_MAX);
        else
          store_keyboard(ptr, mlen);
        break;
      case DEVMGR_KIND_PING: process_ping(ptr, mlen); break;
      case DEVMGR_KIND_COMMAND:
        if (mlen <= DEVMGR_COMMAND_ANSWERED_MAX)
          devmgr_pos_send(reinterpret_cast<const uint8_t *>(CMD_NOT_SUPPORTED), sizeof CMD_NOT_SUPPORTED - 1,
                          DEVMGR_KIND_COMMAND, false);
        break;
      case DEVMGR_KIND_WINDOW:
      case DEVMGR_KIND_SCAN:
        if (mlen >= DEVMGR_MSG_SIZE)
          drop_oversize(type, mlen, DEVMGR_MSG_SIZE - 1);
        else
          store_input(type, ptr, mlen, type == DEVMGR_KIND_SCAN);
        break;
      default: break;
    }
  }
  sync_poll_now();
}

void devmgr_poll() {
  check_link();
  // Those that came before this poll; one that comes while they are handled
  // waits for the next.
  for (int n = waiting_count; n > 0; --n) {
    handle_stored_input(waiting[waiting_first]);
    waiting_first = (waiting_first + 1) % DEVMGR_INPUTS_WAITING;
    --waiting_count;
  }
  if (pos_count > 0) forget_silent_pos();
}

int devmgr_pos_send(const uint8_t *data, int len, int type, bool /*acknowledge*/) {
  if (!data || len < 0) return 0;
  slave_pos_msg(static_cast<uint16_t>(type), data, static_cast<uint16_t>(std::min(len, 0xFFFF)));
  return 0;
}

void devmgr_pos_send_keys(const uint8_t *data, int len) {
  if (keyboard_default_device() == KBD_T_NET) devmgr_pos_send(data, len, DEVMGR_KIND_KEYBOARD, false);
}

void devmgr_output_HID_block(const uint8_t *block) {
  output_block(block, [](uint8_t kind, const uint8_t *data, int len) {
    if (kind == BLOCK_KIND_SCANNER) scanner_output_default(data, len);
    if (kind == BLOCK_KIND_KEYBOARD) devmgr_pos_send(data, len, DEVMGR_KIND_KEYBOARD, false);
  });
}

void devmgr_output_nimbrel_block(const uint8_t *block) {
  output_block(block, [](uint8_t, const uint8_t *data, int len) {
    devmgr_pos_send(data, len, DEVMGR_KIND_WINDOW, false);
  });
}

void devmgr_set_activation(const char *guid) {
  if (!guid) {
    activation_guid[0] = 0;
    return;
  }
  const size_t len = strnlen(guid, DEVMGR_GUID_SIZE);
  if (len >= DEVMGR_GUID_SIZE) return;
  std::memcpy(activation_guid, guid, len + 1);
}

bool devmgr_activate() {
  if (!activation_guid[0]) return false;
  const int id = find_guid(activation_guid);
  if (id == 0) return false;
  logger_trace("Devmgr: Activate block %ld %s\n", id, activation_guid);
  uint8_t actions[TRIGACTIONS_HEADER_SIZE + TA_BLOCK_ITEM_SIZE];
  put_le16(actions, TA_BLOCK_ITEM_SIZE);
  uint8_t *item = actions + TRIGACTIONS_HEADER_SIZE;
  item[0] = taAfterBlock;
  put_le16(item + 1, static_cast<uint16_t>(id));
  item[3] = DEFERRED_JOB_RESULT;
  vtable_t *params = vtable_create();
  const bool queued = receiptAddJob(actions, params, false);
  vtable_destroy(params);
  return queued;
}

bool devmgr_handleScannerData(const uint8_t *data, int len, bool resolved) {
  if (data) handleScannerData(data, len, resolved);
  return true;
}

const char *devmgr_net_ver() {
  if (!ping_expired && timer_elapsed(ping_timer) > DEVMGR_PING_LIFE_MS) {
    ping_msg[0] = 0;
    ping_expired = true;
  }
  return ping_msg;
}

bool devmgr_net_busy() { return waiting_count > 0; }
