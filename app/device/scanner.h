// Scanner framing: the bytes a scanner puts after (or around) each code.
// Input from the host is recognised by its framing and stripped of it;
// output to the POS, by way of the host, is cut into lines and each line is
// framed the way the POS expects its scanner to frame it.
#pragma once

#include <cstdint>

enum scanner_frame_t : int {
  SCN_F_NONE = 0,
  SCN_F_CR = 1,
  SCN_F_LF = 2,
  SCN_F_CRLF = 3,
  SCN_F_SPACE = 4,
  SCN_F_TAB = 5,
  SCN_F_STXETX = 6,
  SCN_F_F1 = 7,  // F1 to F12: 7 to 18
  SCN_F_F12 = 18,
  SCN_F_STX = 19,  // STX first, no recognised last byte: recognised only
};

enum scanner_target_t : int {
  SCN_T_SERIAL = 0,
  SCN_T_PS2 = 1,
  SCN_T_NET_HID = 2,   // host message kind 1
  SCN_T_NET_SCAN = 3,  // host message kind 6
};

constexpr uint8_t SCN_STX = 0x02;
constexpr uint8_t SCN_ETX = 0x03;
constexpr uint8_t SCN_FKEY_FIRST = 0x80;  // F1; F12 is 0x8B
// A framed output line is built in this many bytes; what lies beyond is dropped.
constexpr int SCANNER_LINE_MAX = 2047;

void scanner_init();

scanner_frame_t scanner_getframing(const uint8_t *data, int len);
// Removes the bytes of `framing` from data in place; the new length.
int scanner_strip_framing(uint8_t *data, int len, int framing);

// Each line of data (cut at CR and LF, empty lines skipped) framed and sent
// on its own to the target. A framing outside the table adds nothing.
void scanner_output_data(int target, const uint8_t *data, int len, int framing);
// To the default target with the framing the host set in its parameters.
void scanner_output_default(const uint8_t *data, int len);
