#include "enginehost/stream_view.h"

#include <cstdio>

namespace enginehost {

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Parameter bytes of the common ESC, FS and GS commands, so that a parameter
// that happens to be printable is not shown as text. Unknown commands: none.
size_t parameter_count(unsigned char prefix, unsigned char command, unsigned char first_parameter) {
  if (prefix == 0x1B) {
    switch (command) {
      case '!': case '-': case '3': case 'E': case 'G': case 'J': case 'M': case 'R': case 'a':
      case 'c': case 'd': case 'e': case 't': case '{': case 'r': case ' ':
        return 1;
      case '$': case '\\':
        return 2;
      case 'p':
        return 3;
      default:
        return 0;
    }
  }
  if (prefix == 0x1D) {
    switch (command) {
      case 'V': return first_parameter >= 65 ? 2 : 1;
      case '!': case 'B': case 'H': case 'I': case 'a': case 'f': case 'h': case 'r': case 'w':
        return 1;
      default:
        return 0;
    }
  }
  return 0;  // FS commands are shown by their command byte only
}

}  // namespace

std::string stream_view(std::string_view bytes) {
  std::string view;
  bool in_hex = false;
  size_t hex_until = 0;  // bytes before this index belong to a command
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (i >= hex_until && (c == 0x1B || c == 0x1C || c == 0x1D) && i + 1 < bytes.size()) {
      auto command = static_cast<unsigned char>(bytes[i + 1]);
      auto first = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
      hex_until = i + 2 + parameter_count(c, command, first);
    }
    if (i >= hex_until && (printable(c) || c == '\n')) {
      if (in_hex) view += ']';
      in_hex = false;
      view += static_cast<char>(c);
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", c);
    view += in_hex ? " " : "[";
    view += hex;
    in_hex = true;
  }
  if (in_hex) view += ']';
  if (!view.empty() && view.back() != '\n') view += '\n';
  return view;
}

}  // namespace enginehost
