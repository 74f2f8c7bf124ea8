#include "host/printing/file_output.h"

file_output::file_output(file_stream &port, host_settings &settings, QObject *parent)
    : printer_output(parent), port_(port), settings_(settings) {
  QObject::connect(&port_, &file_stream::failed, this, [this](const QString &why) {
    if (started_) emit failed(why);
  });
  QObject::connect(&port_, &file_stream::working_again, this, [this](qint64 sent) {
    if (started_) emit writing_again(sent);
  });
}

void file_output::open() { start_port(settings_.FilePrn, "File output thread failed"); }

void file_output::close() {
  started_ = false;
  port_.file_terminate();
}

void file_output::start_port(const QString &path, const char *failure) {
  port_.file_clear_names();
  port_.file_add_name(path);
  port_.unidirectional = settings_.outputuni;
  port_.owner_reports_failures = true;
  started_ = port_.file_start();
  if (!started_) emit log(failure, seError);
}

void file_output::drain(ring_buff &ring, QIODevice *copy) {
  uint8_t c = 0;
  while (!port_.file_full() && take_byte(ring, copy, c)) port_.file_write(c);
}
