// UTF-8 at the engine's edges, UCS-2 inside. The encoder writes the forms of
// RFC 2279 (up to six bytes); the decoder takes one- to three-byte forms and
// turns anything else into '?'. Results: 0 done, -1 not done (see each).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/util/xwchar.h"

constexpr xwchar_t UTF8_REPLACEMENT = '?';

// Writes the bytes of code and a NUL; -1 when max cannot hold both or code
// is above 0x7FFFFFFF.
int utf8_from_codepoint(uint32_t code, char *out, uint16_t max);

// Decodes the first character of in[0..len). -1: the bytes are the start of
// a sequence that needs more of them. 0: *code holds the character and
// *used (when given) the bytes it took; a malformed sequence gives '?' and
// takes the bytes up to the first one that cannot belong to it, so a valid
// byte after a bad lead is decoded next.
int utf8_to_codepoint(const char *in, uint16_t len, xwchar_t *code, uint16_t *used = nullptr);

// NUL-terminated UTF-8 (or at most n bytes of it) into out with a 0. When the
// text needs more than max - 1 characters, out[max - 1] is 0 and -1 returned.
// A sequence cut off by the end of the input is one '?'.
int utf8_to_ucs2z(const char *in, xwchar_t *out, uint16_t max);
int utf8_to_ucs2(const char *in, uint16_t n, xwchar_t *out, uint16_t max);

// UCS-2 (0-terminated, or at most n characters) into UTF-8 with a NUL. When a
// character would pass max - 1 bytes, the output ends before it and -1 is
// returned.
int utf8_from_ucs2z(const xwchar_t *in, char *out, uint16_t max);
int utf8_from_ucs2(const xwchar_t *in, uint16_t n, char *out, uint16_t max);
// As utf8_from_ucs2, giving the bytes written before the NUL (the output cut
// or not); 0, with nothing written, for a null in or out or a max of 0.
size_t utf8_from_ucs2_len(const xwchar_t *in, uint16_t n, char *out, uint16_t max);

// Characters that at most max bytes of UTF-8 decode to (stops at a NUL).
uint16_t utf8_get_ucs2_len(const char *in, uint16_t max);

// Bytes enough for the UTF-8 of at most max characters (stops at 0), without
// the NUL; for sizing allocations.
uint32_t utf8_get_len(const xwchar_t *in, uint16_t max);
