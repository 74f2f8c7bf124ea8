#include "app/printer.h"

#include <cstdint>

#include "app/codepage.h"
#include "app/gizmoio.h"
#include "app/statuscache.h"
#include "bsp/timer.h"

namespace {

constexpr uint32_t POLL_REPLY_TIMEOUT_MS = 1000;
constexpr uint16_t POLL_REPLY_MAX = UINT8_MAX;  // the cache asks for at most this many bytes

bool awaiting;
int poll_id;
uint16_t expected;
uint8_t reply[POLL_REPLY_MAX];
uint16_t got;
timer_val_t sent_at;

// Sends the pending poll once the printer has taken everything before it.
void send_pending_poll() {
  if (!statusprocesspolls() || !OutputEmpty(PRNPORT) || OutputFree(PRNPORT) < POLL_MAX_BYTES) return;
  uint8_t poll[POLL_MAX_BYTES];
  uint16_t len = 0;
  uint16_t replylen = 0;
  if (!statusgetpoll(poll, sizeof poll, &len, &replylen, &poll_id)) return;
  PutData(PRNPORT, poll, len);
  if (replylen == 0) {
    statusputresponse(nullptr, 0, poll_id);  // nothing comes back for it
    return;
  }
  awaiting = true;
  expected = replylen < POLL_REPLY_MAX ? replylen : POLL_REPLY_MAX;
  got = 0;
  sent_at = timer_ticks();
}

}  // namespace

// Nothing of the engine's own waits for the printer yet.
bool printerIsIdle() { return true; }
void updatePrinter() { init_conversion_tables(); }
void initPrinter(bool) { updatePrinter(); }
void printerPrintBlock(uint8_t, const uint8_t *) {}
void printerPrintBytes(uint8_t, const uint8_t *, uint32_t) {}
void printerPrintBytesBlanks(uint8_t, buffer_t *buf, uint8_t) { buf->cnt = 0; }
void printerPrintStream(uint8_t, uint32_t) {}
uint8_t printerStatus() { return 0; }
namespace {
chitq_chit_t *current_chit;
}
void printerChit(chitq_chit_t *chit) { current_chit = chit; }
chitq_chit_t *printerCurrentChit() { return current_chit; }
void forceFlow(bool) {}
void managePrinter() {}
void printerDoPoll() {}
void printerProcessData() {}
void printCut(int) {}
void printer_render_process_text(const uint8_t *, int, render_sink_f) {}

// Interim stand-in for the output pump's part in the status-poll exchange.
bool printer_poll_exchange() {
  if (!awaiting) {
    send_pending_poll();
    return awaiting;
  }
  statusprocesspolls();  // flushes answers the POS stream could not take yet
  while (got < expected) {
    uint16_t c = GetChar(PRNPORT);
    if (c == PORT_NO_BYTE) break;
    reply[got++] = static_cast<uint8_t>(c);
  }
  if (got == expected) {
    awaiting = false;
    statusputresponse(reply, got, poll_id);
  } else if (timer_elapsed(sent_at) > POLL_REPLY_TIMEOUT_MS) {
    awaiting = false;
    statusputresponse(nullptr, 0, poll_id);
  }
  return awaiting;
}
