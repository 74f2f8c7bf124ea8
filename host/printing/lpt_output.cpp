#include "host/printing/lpt_output.h"

#include "host/core/background_call.h"
#include "host/core/log_text.h"
#include "host/platform/paths.h"
#include "host/platform/raw_printer.h"

void lpt_output::open() {
  const int lookup = ++lookup_;
  if (settings_.outputuni) {
    start();
    return;
  }
  const std::string device = "parallel:" + lpt_device(settings_, settings_.Lptnum);
  run_in_background(
      this, [device] { return platform::printer_on_port(device); },
      [this, lookup](const std::string &queue) {
        // A later set-up or a close has overtaken this look-up.
        if (lookup != lookup_) return;
        if (!queue.empty()) {
          emit log("Printer " + logged_text(QString::fromStdString(queue)) + " is allocated to " + description() +
                       ", Write only selected.",
                   seError);
          settings_.outputuni = true;
        }
        start();
      });
}

void lpt_output::close() {
  ++lookup_;
  file_output::close();
}

void lpt_output::start() {
  start_port(QString::fromStdString(lpt_device(settings_, settings_.Lptnum)), "LPT output thread failed");
}
