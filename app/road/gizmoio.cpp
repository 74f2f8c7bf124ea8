#include "app/road/gizmoio.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "app/logger.h"
#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/util/utf8.h"
#include "bsp/byte_path.h"
#include "bsp/dbgport.h"
#include "bsp/heap.h"
#include "bsp/mstream.h"
#include "bsp/netbuff.h"
#include "bsp/null.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "support/properties.h"

const device_info_t *const devices[PORT_COUNT] = {&null_device, &netbuff0_device, &netbuff1_device,
                                                  &dbgport_device};

uint8_t CMPPORT = POS_STREAM_PORT;
uint8_t PRNPORT = PRINTER_STREAM_PORT;
uint8_t PRMPORT = PRINTER_STREAM_PORT;
uint8_t AUXCMPPORT = NULL_PORT;
uint8_t AUXPRNPORT = NULL_PORT;
uint8_t DBGPORT = 3;

namespace {

constexpr int utf8_collector_size = 6;
constexpr uint16_t char_room = 4;       // printer bytes of one translated character
constexpr uint16_t format_room = 16;    // switch commands and the character
constexpr uint16_t restore_room = 32;   // commands that switch back
constexpr int utf8_print_text_size = 256;

const property_enum_t enum_device[] = {
    {"NONE", GIZMOIO_DEVICE_NONE, 110},
    {"NET", GIZMOIO_DEVICE_NET, 232},
    {nullptr, 0, 0},
};

struct log_packet {
  uint8_t bytes[RAW_LOG_PACKET];
  uint16_t count;
  timer_val_t first_at;
  int type;
};

bool active = true;
keyboard_target_t keyboard_port = KBD_T_NET;
log_packet raw_input{{}, 0, 0, LOG_PRN_RAW_INPUT};
log_packet replies{{}, 0, 0, LOG_PRN_RAW_OUTPUT};

bool valid(uint8_t port) { return port < PORT_COUNT; }

void flush(log_packet &packet) {
  if (packet.count == 0) return;
  logger_log(packet.type, packet.bytes, packet.count);
  packet.count = 0;
}

void note_read(log_packet &packet, bool got, uint8_t byte) {
  if (got) {
    if (packet.count == 0) packet.first_at = timer_ticks();
    packet.bytes[packet.count++] = byte;
    if (packet.count == RAW_LOG_PACKET) flush(packet);
  } else if (packet.count > 0 && timer_elapsed(packet.first_at) >= RAW_LOG_MAX_AGE_MS) {
    flush(packet);
  }
}

// A run read in one go is logged as its bytes would be one by one: the
// packet fills in pieces and goes out at every fiftieth byte.
void note_run(log_packet &packet, const uint8_t *run, uint16_t n) {
  while (n > 0) {
    if (packet.count == 0) packet.first_at = timer_ticks();
    uint16_t piece = static_cast<uint16_t>(RAW_LOG_PACKET - packet.count);
    if (piece > n) piece = n;
    std::memcpy(packet.bytes + packet.count, run, piece);
    packet.count = static_cast<uint16_t>(packet.count + piece);
    if (packet.count == RAW_LOG_PACKET) flush(packet);
    run += piece;
    n = static_cast<uint16_t>(n - piece);
  }
}

uint16_t no_front(const uint8_t **) { return 0; }
void no_drop(uint16_t) {}

// Received bytes looked at before they are taken, beside the devices' byte
// reads, in the same order as `devices`.
uint16_t (*const rx_fronts[PORT_COUNT])(const uint8_t **) = {no_front, netbuff0_rx_front, netbuff1_rx_front,
                                                              no_front};
void (*const rx_drops[PORT_COUNT])(uint16_t) = {no_drop, netbuff0_rx_drop, netbuff1_rx_drop, no_drop};
// The devices' byte reads, without the look-up through their records.
uint8_t (*const rx_reads[PORT_COUNT])(uint8_t *) = {null_rx_data, netbuff0_rx_data, netbuff1_rx_data,
                                                     dbgport_rx_data};

// Where the bytes read from each port are logged: the printer's replies,
// the POS stream, or nowhere. PRNPORT wins where both are the same port.
// Set with the ports; read on every byte.
log_packet *read_logs[PORT_COUNT] = {nullptr, &raw_input, &replies, nullptr};

void set_read_logs() {
  for (uint8_t port = 0; port < PORT_COUNT; ++port)
    read_logs[port] = port == PRNPORT ? &replies : port == CMPPORT ? &raw_input : nullptr;
}

uint8_t port_for(const char *property, uint8_t device_port) {
  int device = GIZMOIO_DEVICE_NET;
  properties_get_enum(property, &device);
  return device == GIZMOIO_DEVICE_NONE ? NULL_PORT : device_port;
}

// The devices' ioctl answers without the variable arguments, which cost
// more than the question: the pump and the pre-parser ask every pass. The
// null sink and the debug port hold no bytes.
int (*const queries[PORT_COUNT])(int) = {empty_device_ioctl, netbuff0_query, netbuff1_query, empty_device_ioctl};

int ioctl(uint8_t port, ioctl_type_t type) { return queries[port](type); }

}  // namespace

void gizmoio_init() {
  int keyboard = KBD_T_NET;
  if (properties_get_enum("keyboard.default", &keyboard) == 0) keyboard_port = static_cast<keyboard_target_t>(keyboard);
  for (const char *name : {"printer.source", "printer.dest", "printer.promo"})
    properties_register_enum(name, enum_device);
  CMPPORT = port_for("printer.source", POS_STREAM_PORT);
  PRNPORT = port_for("printer.dest", PRINTER_STREAM_PORT);
  PRMPORT = port_for("printer.promo", PRINTER_STREAM_PORT);
  AUXCMPPORT = NULL_PORT;
  AUXPRNPORT = NULL_PORT;
  set_read_logs();
}

uint8_t PutChar(uint8_t port, uint8_t byte) {
  if (!valid(port)) return 0;
  if (!active) return 1;
  return devices[port]->tx_data(byte);
}

uint16_t PutData(uint8_t port, const uint8_t *data, uint16_t size) {
  if (!valid(port) || size == 0 || !data) return 0;
  if (!byte_path_only()) {
    if (!active) return size;
    // Every driver's block write stops at the first byte it cannot take.
    return static_cast<uint16_t>(devices[port]->tx_block(data, size));
  }
  uint16_t taken = 0;
  while (taken < size && PutChar(port, data[taken])) ++taken;
  return taken;
}

uint16_t GetChar(uint8_t port) {
  if (!valid(port)) return PORT_NO_BYTE;
  uint8_t byte = 0;
  const bool got = rx_reads[port](&byte) != 0;
  // A read that finds nothing has nothing to log unless a packet waits: the
  // pump asks the printer side every pass.
  log_packet *log = read_logs[port];
  if (log && (got || log->count > 0)) note_read(*log, got, byte);
  return got ? byte : PORT_NO_BYTE;
}

uint16_t GetData(uint8_t port, uint8_t *dst, uint16_t max) {
  if (!valid(port) || max == 0 || !dst) return 0;
  if (byte_path_only()) {
    uint16_t n = 0;
    do {
      uint16_t c = GetChar(port);
      if (c == PORT_NO_BYTE) break;
      dst[n++] = static_cast<uint8_t>(c);
    } while (n < max && ioctl(port, RX_EMPTY) == 0);
    return n;
  }
  uint16_t n = 0;
  const uint8_t *run = nullptr;
  for (uint16_t waiting; n < max && (waiting = PeekData(port, &run)) > 0;) {
    const uint16_t take = waiting < max - n ? waiting : static_cast<uint16_t>(max - n);
    std::memcpy(dst + n, run, take);
    DropData(port, take);
    n = static_cast<uint16_t>(n + take);
  }
  // Nothing waiting is the one GetChar that finds nothing.
  if (n == 0 && read_logs[port]) note_read(*read_logs[port], false, 0);
  return n;
}

uint16_t PeekData(uint8_t port, const uint8_t **run) {
  if (!valid(port) || !run) return 0;
  return rx_fronts[port](run);
}

void DropData(uint8_t port, uint16_t n) {
  if (!valid(port) || n == 0) return;
  const uint8_t *run = nullptr;
  const uint16_t waiting = rx_fronts[port](&run);
  if (n > waiting) n = waiting;
  if (n == 0) return;
  // Logged before they are dropped: the ring may reuse their room after.
  if (read_logs[port]) note_run(*read_logs[port], run, n);
  rx_drops[port](n);
}

bool InputEmpty(uint8_t port) {
  if (!valid(port)) return true;
  if (port == CMPPORT && raw_input.count > 0 && timer_elapsed(raw_input.first_at) > RAW_LOG_INPUT_FLUSH_MS)
    flush(raw_input);
  return ioctl(port, RX_EMPTY) != 0;
}

bool OutputFull(uint8_t port) { return !valid(port) || ioctl(port, TX_FULL) != 0; }
bool OutputEmpty(uint8_t port) { return !valid(port) || ioctl(port, TX_EMPTY) != 0; }
// The null sink counts nothing and takes everything: no count means no limit.
uint16_t OutputFree(uint8_t port) {
  if (!valid(port)) return 1;
  int free = ioctl(port, TX_FREE);
  return free < 0 ? UINT16_MAX : static_cast<uint16_t>(free);
}
bool OutputHeld(uint8_t port) {
  if (port == POS_STREAM_PORT) return mstream_output_held(0);
  return port == PRINTER_STREAM_PORT && mstream_output_held(1);
}
uint16_t PrinterTxBytes(uint8_t port) {
  int count = valid(port) ? ioctl(port, TX_COUNT) : 0;
  return count < 0 ? 0 : static_cast<uint16_t>(count);
}
bool GetTxFlow(uint8_t port) { return valid(port) && ioctl(port, GET_TX_FLOW) != 0; }
bool GetRxFlow(uint8_t port) { return valid(port) && ioctl(port, GET_RX_THROTTLE) == 0; }

namespace {
uint8_t print_port;
uint8_t to_print_port(uint8_t c) {
  devices[print_port]->tx_data(c);
  return 1;
}
}  // namespace

void Printv(uint8_t port, const char *fmt, xprint_list args) {
  if (!valid(port)) return;
  print_port = port;
  xprint_xfv(to_print_port, fmt, args);
}

uint16_t Utf8PutData(const uint8_t *data, uint16_t len) {
  if (!data) return 0;
  PRINTERSTATE saved;
  ctrlGetOutputPrinterState(&saved);
  char pending[utf8_collector_size];
  uint16_t count = 0;
  uint16_t sent = 0;  // input bytes before the first one still pending
  for (uint16_t i = 0; i < len; ++i) {
    pending[count++] = static_cast<char>(data[i]);
    xwchar_t code = 0;
    uint16_t used = 0;
    while (count > 0 && utf8_to_codepoint(pending, count, &code, &used) == 0) {
      uint8_t chars[char_room];
      uint16_t chars_len = 0;
      uint16_t page = CTRL_NO_CHANGE, region = CTRL_NO_CHANGE;
      uint8_t flags = 0;
      char_translate(code, chars, &chars_len, char_room, &page, &region, &flags);
      PRINTERSTATE before;
      ctrlGetOutputPrinterState(&before);
      uint8_t out[format_room];
      uint16_t out_len = 0;
      ctrlFormatOutput(out, &out_len, format_room, chars, chars_len, page, region, flags);
      if (OutputFree(PRMPORT) < out_len) {
        ctrlSetOutputPrinterState(&before);  // not sent: the printer did not switch
        return sent;
      }
      PutData(PRMPORT, out, out_len);
      if (used == 0 || used > count) used = count;
      std::memmove(pending, pending + used, count - used);
      count = static_cast<uint16_t>(count - used);
    }
    if (count == utf8_collector_size) count = 0;  // six bytes and still no character: dropped
    if (count == 0) sent = static_cast<uint16_t>(i + 1);
  }
  uint8_t restore[restore_room];
  uint16_t restore_len = 0;
  ctrlRestorePrinter(&saved, restore, &restore_len, restore_room);
  PutData(PRMPORT, restore, restore_len);
  return len;  // a sequence still incomplete at the end of the data is dropped
}

uint16_t Utf8Printv(const char *fmt, xprint_list args) {
  auto *text = static_cast<char *>(heap_alloc(utf8_print_text_size, HEAP_TAG));
  if (!text) return 0;
  xprint_snfv(text, utf8_print_text_size, fmt, args);
  uint16_t n = static_cast<uint16_t>(std::strlen(text));
  uint16_t sent = Utf8PutData(reinterpret_cast<const uint8_t *>(text), n);
  heap_free(text, HEAP_TAG);
  return sent;
}

void FlushRawLog() { flush(raw_input); }
void FlushReplyLog() { flush(replies); }
void SetActive(bool flag) { active = flag; }
keyboard_target_t keyboard_default_device() { return keyboard_port; }
bool secondary_slave() { return slave_secondary() != 0; }

void manageParallel() {}
void request_dorx_poll() {}
void set_drawer_status(uint8_t) {}
void setFlow(bool) {}
void setTxFlow(bool) {}
uint8_t get_drawer_status() { return 0; }
uint8_t gizmoio_get_parallel_mode() { return 0; }
