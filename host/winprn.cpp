// The raw print queue output: printer bytes gathered into one buffer and
// written as raw documents to a queue of the print system. A document stays
// open while data keeps coming and is ended after the idle time-out; a queue
// that fails is tried again 5 s later with every byte kept.
#include "host/global.h"
#include "host/mainform.h"

namespace {

constexpr char kDocName[] = "Raw Print";

}  // namespace

void Tmain::WinPrnTimerTimer() {
  if (SessionEnding) return;
  WinPrnTimer.stop();
  winprn_service();
}

void Tmain::winprn_set_state(win_prn_states state) {
  winPrn_state = state;
  winPrn_Time = get_ticks();
}

// The open document is gone with the printer: what it held goes back in
// front of the bytes still waiting, to be written again.
void Tmain::winprn_failed() {
  winPrn_printer.close();
  winPrn_active = false;
  winPrn_buf.prepend(winPrn_doc);
  winPrn_doc.clear();
  winprn_set_state(winRetry);
}

void Tmain::winprn_service() {
  for (bool again = true; again;) {
    again = false;
    switch (winPrn_state) {
      case winIdle:
        if (winPrn_buf.isEmpty()) return;
        again = true;
        if (!winPrn_active) {
          if (!winPrn_printer.open(settings_.WinPrn.toStdString())) {
            log_event("QFailed to open printer : " + settings_.WinPrn, seError);
            winprn_set_state(winRetry);
            break;
          }
          winPrn_active = true;
        }
        if (!winPrn_printer.start_doc(kDocName)) {
          log_event("QStart Doc Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
          winprn_failed();
          break;
        }
        log_event("QStart Doc", seInfo);
        // A raw document of this print system has no pages to start.
        winprn_set_state(winWrite);
        break;
      case winWrite:
        if (winPrn_printer.write(winPrn_buf.constData(), static_cast<std::size_t>(winPrn_buf.size()))) {
          winPrn_doc += winPrn_buf;
          winPrn_buf.clear();
          winprn_set_state(winWaitWrite);
          WinPrnTimer.start(kWinPrnWriteWaitMs);
        } else {
          log_event("QWrite Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
          winprn_failed();
        }
        again = true;
        break;
      case winWaitWrite:
        if (!winPrn_buf.isEmpty() && winPrn_doc.size() < kWinPrnMaxDocBytes) {
          winPrn_state = winWrite;
          again = true;
        } else if (ticks_since(winPrn_Time) > static_cast<quint32>(winPrn_Timeout) ||
                   winPrn_doc.size() >= kWinPrnMaxDocBytes) {
          winprn_set_state(winIdle);
          log_event("QEnd Doc", seInfo);
          if (winPrn_printer.end_doc()) {
            winPrn_doc.clear();
            again = !winPrn_buf.isEmpty();
          } else {
            // Unlike a spooler's, this document is only printed once ended:
            // when that fails, it is sent again.
            log_event("QEnd Doc Failed, Retry (" + QString::number(winPrn_printer.last_error()) + ")", seInfo);
            winprn_failed();
            again = true;
          }
        } else {
          WinPrnTimer.start(kWinPrnWriteWaitMs);
        }
        break;
      case winRetry:
        winprn_set_state(winRetryWait);
        WinPrnTimer.start(kWinPrnRetryTimerMs);
        break;
      case winRetryWait:
        if (ticks_since(winPrn_Time) > kWinPrnRetryMs) {
          winprn_set_state(winIdle);
          WinPrnTimer.start(kWinPrnRetryTimerMs);
          again = true;
        }
        break;
      case winOpen:
        return;
    }
  }
}
