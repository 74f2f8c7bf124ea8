// Data blocks, GUIDs and site parameters from the configuration image.
#pragma once

#include <cstdint>

// The data-block record header, little-endian and packed.
constexpr int DATABLOCK_SIZE_OFFSET = 6;      // u32: descriptor and content
constexpr int DATABLOCK_DESCSIZE_OFFSET = 14; // u16
constexpr int DATABLOCK_FLAGS_OFFSET = 16;    // u8
constexpr int DATABLOCK_HEADER_SIZE = 21;

const uint8_t *findblock(uint16_t id);  // header of the first record with that id, or null
int find_guid(const char *guid);        // block id, 0 when unknown
const char *find_param(const char *name);
