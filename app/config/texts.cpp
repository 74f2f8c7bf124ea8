#include "app/config/texts.h"

#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/romfs.h"

namespace {

constexpr uint32_t record_header_size = 4;  // id u16, length u16
constexpr uint16_t first_reverse_lookup_id = 1000;

// An underscore in the text stands for an underscore or a space; letters
// match regardless of case (bit 0x20 cleared on both sides).
bool matches_default(const char *text, const char *def) {
  if (std::strlen(text) != std::strlen(def)) return false;
  for (; *text; ++text, ++def) {
    if (*text == '_' && (*def == '_' || *def == ' ')) continue;
    if ((*text & ~0x20) != (*def & ~0x20)) return false;
  }
  return true;
}

}  // namespace

const char *find_default(uint16_t id) {
  for (const text_default_t &row : text_defaults)
    if (row.id == id) return row.text;
  return "???";
}

// Records stand back to back; one counts only when its whole text lies in the
// file, and a text without its NUL inside its length is not used.
const char *find_text(const char *file, uint16_t id) {
  romfs_data_t data;
  if (romfs_mmap(file, &data) != 0) return find_default(id);
  auto *bytes = static_cast<const uint8_t *>(data.ptr);
  uint32_t pos = 0;
  while (data.len - pos >= record_header_size) {
    uint16_t record_id = get_le16(bytes + pos);
    uint16_t length = get_le16(bytes + pos + 2);
    const uint8_t *text = bytes + pos + record_header_size;
    if (length > data.len - pos - record_header_size) break;
    if (record_id == id) {
      bool terminated = length > 0 && std::memchr(text, '\0', length) != nullptr;
      return terminated ? reinterpret_cast<const char *>(text) : find_default(id);
    }
    pos += record_header_size + length;
  }
  return find_default(id);
}

const char *prntext(uint16_t id) { return find_text(PRINT_TEXT_FILE, id); }
const char *setuptext(uint16_t id) { return find_text(SETUP_TEXT_FILE, id); }

uint16_t default_text_id(const char *text) {
  if (!text) return 0;
  for (const text_default_t &row : text_defaults)
    if (row.id >= first_reverse_lookup_id && matches_default(text, row.text)) return row.id;
  return 0;
}
