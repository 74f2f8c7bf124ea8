// The engine keeps text as UCS-2: one 16-bit code unit a character, no
// surrogate pairs.
#pragma once

#include <cstdint>

using xwchar_t = uint16_t;
