#include "host/platform/x11_property.h"

namespace platform {

std::vector<unsigned char> read_property(Display *display, Window window, Atom property, Atom type, int format,
                                         unsigned long *items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char *data = nullptr;
  *items = 0;
  const int status = XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actual_type,
                                        &actual_format, &count, &after, &data);
  std::vector<unsigned char> bytes;
  if (status == Success && data != nullptr && actual_type == type && actual_format == format) {
    const std::size_t size = format == 32 ? count * sizeof(long) : count * static_cast<std::size_t>(format / 8);
    bytes.assign(data, data + size);
    *items = count;
  }
  if (data != nullptr) XFree(data);
  return bytes;
}

}  // namespace platform
