// Which X key symbol stands for which of the host's virtual keys: the key
// sender types by it, the keyboard hook names the keys it captures by it.
#pragma once

#include <X11/keysym.h>

#include <utility>

#include "host/keyboard/key_codes.h"

namespace platform {

using key_symbol = unsigned long;  // Xlib's KeySym

// Keys with a name of their own; letters, digits, keypad digits and F-keys
// run in order in both vocabularies.
inline constexpr std::pair<quint8, key_symbol> kNamedKeySymbols[] = {
    {virtual_key::kBackspace, XK_BackSpace}, {virtual_key::kTab, XK_Tab},
    {virtual_key::kReturn, XK_Return},       {virtual_key::kShift, XK_Shift_L},
    {virtual_key::kControl, XK_Control_L},   {virtual_key::kEscape, XK_Escape},
    {virtual_key::kSpace, XK_space},         {virtual_key::kEnd, XK_End},
    {virtual_key::kHome, XK_Home},           {virtual_key::kLeft, XK_Left},
    {virtual_key::kUp, XK_Up},               {virtual_key::kRight, XK_Right},
    {virtual_key::kDown, XK_Down},           {virtual_key::kMultiply, XK_KP_Multiply},
    {virtual_key::kAdd, XK_KP_Add},          {virtual_key::kSubtract, XK_KP_Subtract},
    {virtual_key::kDecimal, XK_KP_Decimal},  {virtual_key::kDivide, XK_KP_Divide},
};

}  // namespace platform
