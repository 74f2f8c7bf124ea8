// The host's names for keys: Windows virtual-key numbers (the vocabulary
// the engine and the keyboard wedge speak), and the codes of the text the
// key sender types.
#pragma once

#include <QtGlobal>

// Windows virtual-key numbers, the engine's vocabulary for keys.
namespace virtual_key {
inline constexpr quint8 kBackspace = 0x08;
inline constexpr quint8 kTab = 0x09;
inline constexpr quint8 kReturn = 0x0D;
inline constexpr quint8 kShift = 0x10;
inline constexpr quint8 kControl = 0x11;
inline constexpr quint8 kCapsLock = 0x14;
inline constexpr quint8 kEscape = 0x1B;
inline constexpr quint8 kSpace = 0x20;
inline constexpr quint8 kEnd = 0x23;
inline constexpr quint8 kHome = 0x24;
inline constexpr quint8 kLeft = 0x25;
inline constexpr quint8 kUp = 0x26;
inline constexpr quint8 kRight = 0x27;
inline constexpr quint8 kDown = 0x28;
inline constexpr quint8 k0 = 0x30;  // '0'-'9' and 'A'-'Z' are their own characters
inline constexpr quint8 kA = 0x41;
inline constexpr quint8 kJ = 0x4A;
inline constexpr quint8 kNumpad0 = 0x60;  // keypad 0-9 are 0x60-0x69
inline constexpr quint8 kMultiply = 0x6A;
inline constexpr quint8 kAdd = 0x6B;
inline constexpr quint8 kSubtract = 0x6D;
inline constexpr quint8 kDecimal = 0x6E;
inline constexpr quint8 kDivide = 0x6F;
inline constexpr quint8 kF1 = 0x70;  // F1-F12 are 0x70-0x7B
inline constexpr quint8 kF12 = 0x7B;
inline constexpr quint8 kNumLock = 0x90;
inline constexpr quint8 kLeftShift = 0xA0;
inline constexpr quint8 kRightShift = 0xA1;
inline constexpr quint8 kLeftControl = 0xA2;
inline constexpr quint8 kRightControl = 0xA3;
inline constexpr quint8 kLeftAlt = 0xA4;
inline constexpr quint8 kRightAlt = 0xA5;
}  // namespace virtual_key

// Codes of the key sender's text.
namespace key_code {
inline constexpr uchar kLineFeed = 0x0A;  // Control+J
inline constexpr uchar kF1 = 0x80;        // 0x80-0x8B: F1-F12
inline constexpr uchar kF12 = 0x8B;
inline constexpr uchar kKeyDown = 0xF0;  // then a key number
inline constexpr uchar kKeyUp = 0xF1;    // then a key number
inline constexpr uchar kPause = 0xF2;    // then tens of milliseconds
inline constexpr uchar kBlockStart = 0xF3;
inline constexpr uchar kBlockEnd = 0xF4;
}  // namespace key_code
