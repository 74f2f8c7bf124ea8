// A readable view of a printer stream: printable text as it stands, every
// other byte in hex between brackets; an escape, GS or FS byte takes the
// command byte that follows into its bracket.
#pragma once

#include <string>
#include <string_view>

namespace enginehost {
std::string stream_view(std::string_view bytes);
}
