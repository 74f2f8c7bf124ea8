// Output "WINPRN": the bytes become raw jobs on the print queue "WinPrn".
// The machine that opens, writes and ends the jobs runs on a thread of its
// own, so a print server that does not answer never holds the GUI thread.
#pragma once

#include "host/printing/printer_output.h"
#include "host/printing/raw_print_machine.h"
#include "host/core/settings.h"

class raw_queue_output : public printer_output {
 public:
  explicit raw_queue_output(const host_settings &settings, QObject *parent = nullptr);

  void drain(ring_buff &ring, QIODevice *copy) override;
  // The machine's step on every engine tick.
  void service() override;
  QString description() const override { return "Windows " + settings_.WinPrn; }
  // Its queue is looked for on the POS port again when it changes.
  QString opened_with() const override { return settings_.WinPrn; }
  QByteArray take_unprinted() override { return machine_.finish(); }
  qint64 held() const override { return machine_.buffered(); }

  raw_print_machine &machine() { return machine_; }

 private:
  const host_settings &settings_;
  raw_print_machine machine_;
};
