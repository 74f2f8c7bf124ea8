// Output "LOG": the bytes only go to the print log window, a line at each
// line feed, the unfinished rest as the start of the next line.
#pragma once

#include "host/printing/printer_output.h"

class print_log_output : public printer_output {
  Q_OBJECT

 public:
  using printer_output::printer_output;

  void drain(ring_buff &ring, QIODevice *copy) override;
  QString description() const override { return "Log Only"; }

 signals:
  void line(const QString &text);
  void partial(const QString &text);
};
