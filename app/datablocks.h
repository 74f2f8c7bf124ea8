// Data blocks, GUIDs and site parameters from the configuration image.
#pragma once

#include <cstdint>

#include "support/object.h"

// The data-block record header, little-endian and packed.
constexpr int DATABLOCK_SIZE_OFFSET = 6;      // u32: descriptor and content
constexpr int DATABLOCK_DESCSIZE_OFFSET = 14; // u16
constexpr int DATABLOCK_FLAGS_OFFSET = 16;    // u8
constexpr int DATABLOCK_HEADER_SIZE = 21;

const uint8_t *findblock(uint16_t id);  // header of the first record with that id, or null
int find_guid(const char *guid);        // block id, 0 when unknown
const char *find_param(const char *name);

// An integer or long as it is; a text by its leading number ("0x" hex, a
// leading "0" octal, else decimal); anything else gives `def`.
int32_t utils_obj_to_int(const object_t *obj, int32_t def);
