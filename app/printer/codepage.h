// Code-page tables of the configuration image: map tables turn printer
// bytes into Unicode (under the POS-side printer state), character tables
// turn Unicode into printer bytes with the page, region and mode they need.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"

constexpr int CODEPAGE_MAX_TABLES = 32;

// Translation flags of a character.
constexpr uint8_t TRANSLATE_JIS = 0x01;
constexpr uint8_t TRANSLATE_SJIS = 0x02;

void init_conversion_tables();
void codepage_cleanup();  // the tables of the image go with it: none is known
bool unicode_translate(const uint8_t *key, uint16_t len, xwchar_t *unicode);
void char_translate(xwchar_t unicode, uint8_t *chars, uint16_t *len, uint16_t maxlen, uint16_t *page,
                    uint16_t *region, uint8_t *flags);
// Every single byte translated at once under the POS-side state as it is
// now: the entry of a byte is what unicode_translate gives for it alone, or
// CODEPAGE_LEAD for a lead byte that waits for a second one. Rebuilt when the
// tables or that state change; valid until the next call.
constexpr uint32_t CODEPAGE_LEAD = 0x10000;
const uint32_t *codepage_byte_table();
// The byte table for runs of text: CODEPAGE_STOP also for the control bytes
// (below a space) and for `line_end`, the bytes a run of characters stops at.
constexpr uint32_t CODEPAGE_STOP = CODEPAGE_LEAD;
const uint32_t *codepage_run_table(uint8_t line_end);
const char *tablename(int i);
uint16_t tablerangestart(int i);
uint16_t tablerangeend(int i);
uint16_t tableflags(int i);
