#include "enginehost/stream_view.h"

#include <cstdio>

#include "enginehost/escpos.h"

namespace enginehost {

namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::string stream_view(std::string_view bytes) {
  std::string view;
  bool in_hex = false;
  size_t command_end = 0;  // bytes before this index belong to the last token
  bool text = false;       // the token is one byte, shown as text when printable
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (i >= command_end) {
      size_t length = escpos_command_length(bytes.substr(i));
      command_end = length ? i + length : bytes.size();
      text = length == 1;
    }
    if (text && (printable(c) || c == '\n')) {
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
