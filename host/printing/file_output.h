// Output "FILE": the bytes go to a file or device by path through the
// printer port object, which also reads the printer's replies unless the
// output is set to write only.
#pragma once

#include "host/ports/fileunit.h"
#include "host/printing/printer_output.h"
#include "host/core/settings.h"

class file_output : public printer_output {
 public:
  file_output(file_stream &port, host_settings &settings, QObject *parent = nullptr);

  void open() override;
  void close() override;
  void drain(ring_buff &ring, QIODevice *copy) override;
  QString description() const override { return "Device " + settings_.FilePrn; }
  QString opened_with() const override { return settings_.FilePrn + '\n' + QString::number(settings_.outputuni); }
  QByteArray take_unprinted() override {
    close();
    return port_.take_output();
  }
  qint64 held() const override { return port_.output_count(); }

 protected:
  // Starts the port object on "path"; "failure" is logged when its worker
  // cannot start.
  void start_port(const QString &path, const char *failure);

  file_stream &port_;
  host_settings &settings_;

 private:
  // The port is shared with the other kind (file or LPT): the one that
  // started it speaks for its failures.
  bool started_ = false;
};
