// Output "NIL": the bytes are consumed and vanish.
#pragma once

#include "host/printing/printer_output.h"

class nil_output : public printer_output {
 public:
  using printer_output::printer_output;

  void drain(ring_buff &ring, QIODevice *) override {
    uint8_t c = 0;
    while (ring_buff_get(ring, c)) {
    }
  }
  QString description() const override { return "Nil Printer"; }
};
