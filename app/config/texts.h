// Numbered texts: every word of the engine's own prints, by number, taken
// from /config.rfs (prints) or /setup.rfs (setup dialogue) when the image
// holds the number, else from the built-in table.
#pragma once

#include <cstddef>
#include <cstdint>

struct text_default_t {
  uint16_t id;
  const char *text;
};

constexpr size_t TEXT_DEFAULT_COUNT = 357;
extern const text_default_t text_defaults[TEXT_DEFAULT_COUNT];

constexpr const char *PRINT_TEXT_FILE = "/config.rfs";
constexpr const char *SETUP_TEXT_FILE = "/setup.rfs";

const char *prntext(uint16_t id);
const char *setuptext(uint16_t id);
const char *find_text(const char *file, uint16_t id);
const char *find_default(uint16_t id);  // "???" when there is none
uint16_t default_text_id(const char *text);
