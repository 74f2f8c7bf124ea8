#include "host/printing/raw_queue_output.h"

raw_queue_output::raw_queue_output(const host_settings &settings, QObject *parent)
    : printer_output(parent), settings_(settings) {
  QObject::connect(&machine_, &raw_print_machine::log, this, &printer_output::log);
  QObject::connect(&machine_, &raw_print_machine::failed, this, [this](const QString &text) { emit failed(text); });
  QObject::connect(&machine_, &raw_print_machine::printing_again, this, &printer_output::writing_again);
}

void raw_queue_output::drain(ring_buff &ring, QIODevice *copy) {
  QByteArray bytes;
  uint8_t c = 0;
  for (qsizetype room = machine_.room(); room > 0 && take_byte(ring, copy, c); --room) {
    bytes.append(static_cast<char>(c));
  }
  if (!bytes.isEmpty()) machine_.put(bytes);
  service();
}

void raw_queue_output::service() {
  // A queue changed in the settings is used from its next open on.
  machine_.set_queue(settings_.WinPrn);
  machine_.service();
}
