#include "host/printing/file_output.h"

void file_output::open() { start_port(settings_.FilePrn, "File output thread failed"); }

void file_output::start_port(const QString &path, const char *failure) {
  port_.file_clear_names();
  port_.file_add_name(path);
  port_.unidirectional = settings_.outputuni;
  if (!port_.file_start()) emit log(failure, seError);
}

void file_output::drain(ring_buff &ring, QIODevice *copy) {
  uint8_t c = 0;
  while (!port_.file_full() && take_byte(ring, copy, c)) port_.file_write(c);
}
