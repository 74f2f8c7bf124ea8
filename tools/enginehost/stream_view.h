// A readable view of a printer stream: printable text as it stands, every
// other byte in hex between brackets; a command's parameters and data join
// its bracket, even where they happen to be printable.
#pragma once

#include <string>
#include <string_view>

namespace enginehost {
std::string stream_view(std::string_view bytes);
}
