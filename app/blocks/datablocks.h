// Data blocks, GUIDs and site parameters of the configuration image, and
// the small text utilities that go with them. Look-ups return views into
// the mapped image: valid until the next configuration load.
#pragma once

#include <cstdint>

#include "app/receipt/parser.h"
#include "app/util/buffer.h"
#include "app/util/xwchar.h"
#include "app/value/vtable.h"
#include "support/object.h"

// The data-block record header (/data.rfs), little-endian and packed.
constexpr int DATABLOCK_ID_OFFSET = 0;         // u16, 1 to 65534
constexpr int DATABLOCK_TAG_OFFSET = 2;        // u32
constexpr int DATABLOCK_SIZE_OFFSET = 6;       // u32: descriptor and content
constexpr int DATABLOCK_DESCSIZE_OFFSET = 14;  // u16
constexpr int DATABLOCK_FLAGS_OFFSET = 16;     // u8
constexpr int DATABLOCK_VENDOR_OFFSET = 17;    // u16
constexpr int DATABLOCK_PRODUCT_OFFSET = 19;   // u16
constexpr int DATABLOCK_HEADER_SIZE = 21;

// Block flags.
constexpr uint8_t BLOCK_DOWNLOAD = 0x01;
constexpr uint8_t BLOCK_SHOW_SIZE = 0x04;
constexpr uint8_t BLOCK_KIND_MASK = 0x78;
constexpr uint8_t BLOCK_ESCAPED = 0x80;

// A block's kind: its flags under BLOCK_KIND_MASK.
enum block_kind : uint8_t {
  boDataKindPrint = 0,
  boDataKindCust = 8,
  boDataKindVvm = 16,
  boDataKindRandom = 24,
  boDataKindScript = 32,
  boDataKindRedeem = 40,
  boDataKindInput = 48,
  boDataKindEvent = 56,
  boDataKindScanner = 64,
  boDataKindKeyboard = 72,
  boDataKindHostWindow = 80,
  boDataKindRenderText = 88,
  boDataKindRenderImage = 96,
};

// /guids.rfs: record n describes block n + 1.
constexpr int GUID_TEXT_SIZE = 32;
constexpr int GUID_REC_SIZE = 2 + GUID_TEXT_SIZE;

struct GUID_REC {
  uint16_t id;
  char guid[GUID_TEXT_SIZE];  // always terminated
};

extern const GUID_REC NO_GUID;  // {0, "--------"}

// A data block as its header describes it.
struct datablock_view {
  uint16_t id;
  uint32_t tag;
  uint8_t flags;
  const uint8_t *description;
  uint16_t descsize;
  const uint8_t *content;
  uint32_t content_size;
};

const uint8_t *findblock(uint16_t id);  // header of the first record with that id, or null
const uint8_t *findDownload();          // header of the first block to download, or null
// The record after `header` in the table (null: the first), or null at the end.
const uint8_t *nextblock(const uint8_t *header);
uint32_t blockTag(uint16_t id);
uint32_t datablocksize(const uint8_t *buffer, uint32_t available);  // 21 + size; 0 while short
bool datablock_read(const uint8_t *header, datablock_view *view);

GUID_REC get_guid(uint16_t id);
int find_guid(const char *guid);  // block id, 0 when unknown
const char *find_param(const char *name);

// An integer or long as it is; a text by its leading unsigned number ("0x"
// hex, a leading "0" octal, else decimal); anything else gives `def`.
int32_t utils_obj_to_int(const object_t *obj, int32_t def);
void extract_digits(char *text);
char *rosstok(char *text, const char *separator, char **context);
int32_t str2fixeddp(const char *text, int dp);
int32_t get_cents(const xwchar_t *text);
void decode_block(xbuffer_t *buffer, const uint8_t *content, uint32_t length);

// A parse result as a value table: each field with a label and a text, the
// label (cut to 19 bytes of UTF-8) as key. Null when no field qualifies.
vtable_t *results_to_vtable(const RESULTREC *results);

void show_table(uint8_t port, const vtable_t *table, const char *name);
void show_object(uint8_t port, const object_t *parent, const object_t *value, const char *name);
void show_object_map(uint8_t port, const object_t *map, const char *name);
void show_heap(const char *label);
