// Output "LPT": the printer port object on the parallel port of "Lptnum".
// A print queue of this machine on the same port would fight over the
// printer's replies: when one is found, the output only writes.
#pragma once

#include "host/printing/file_output.h"

class lpt_output : public file_output {
 public:
  using file_output::file_output;

  // The look-up of a queue on the port asks the print server, which may
  // not answer for seconds: the port starts when the answer is in.
  void open() override;
  void close() override;
  QString description() const override { return "LPT" + QString::number(settings_.Lptnum); }
  QString opened_with() const override {
    return QString::fromStdString(lpt_device(settings_, settings_.Lptnum)) + '\n' + QString::number(settings_.outputuni);
  }

 private:
  void start();

  int lookup_ = 0;  // the open whose look-up may start the port
};
