// ESC/POS command boundaries: how many bytes the command at the start of a
// printer stream takes, parameters and data included, so a reader steps over
// image, barcode and 2D-code data instead of mistaking it for commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace enginehost {

namespace escpos {
constexpr uint8_t DLE = 0x10;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t FS = 0x1C;
constexpr uint8_t GS = 0x1D;
}  // namespace escpos

// The length of the command (or the single text byte) that starts `bytes`;
// 0 while more bytes are needed to tell. Once the header gives the length it
// may exceed bytes.size(): the rest is data still to come. An unknown command
// counts as its prefix and command byte.
size_t escpos_command_length(std::string_view bytes);

}  // namespace enginehost
