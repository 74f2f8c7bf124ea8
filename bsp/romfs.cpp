#include "bsp/romfs.h"

#include <cstring>

#include "bsp/byteorder.h"
#include "bsp/crc.h"

namespace {

// Field offsets inside a node.
constexpr uint32_t NODE_OFFSET = 0;
constexpr uint32_t NODE_NAME_SIZE = 8;
constexpr uint32_t NODE_FILE_SIZE = 10;
constexpr uint32_t END_NODE_SIZE = 4;  // an end node is read for its offset only
constexpr uint32_t CHECK_SIZE = 2;
constexpr uint32_t HEADER_LENGTH = 4;  // the image's length, after the magic
constexpr uint32_t ROMFS_MIN_LENGTH = ROMFS_HEADER_SIZE + END_NODE_SIZE + CHECK_SIZE;

uint8_t valid_fs;
const uint8_t *first_node;

uint32_t next_offset(const uint8_t *node) { return get_le32(node + NODE_OFFSET); }
const char *node_name(const uint8_t *node) { return reinterpret_cast<const char *>(node + ROMFS_NODE_HEADER_SIZE); }

romfs_data_t node_data(const uint8_t *node) {
  uint16_t name_size = get_le16(node + NODE_NAME_SIZE);
  return {get_le32(node + NODE_FILE_SIZE), node + ROMFS_NODE_HEADER_SIZE + name_size};
}

bool has_header(const uint8_t *p, uint32_t available) {
  return p && available >= ROMFS_HEADER_SIZE && get_le32(p) == ROMFS_MAGIC;
}

uint32_t stated_length(const uint8_t *p) { return get_le32(p + HEADER_LENGTH); }

// What the header says of the image's place in the `available` bytes.
romfs_check_t check_header(const uint8_t *p, uint32_t available) {
  if (!has_header(p, available)) return ROMFS_NOT_AN_IMAGE;
  uint32_t length = stated_length(p);
  if (length < ROMFS_MIN_LENGTH || length > ROMFS_MAX_LENGTH) return ROMFS_BAD_LENGTH;
  return length > available ? ROMFS_CUT_SHORT : ROMFS_GOOD;
}

// The header's length, or 0 when the header cannot describe an image that
// lies within the `available` bytes.
uint32_t image_length(const uint8_t *p, uint32_t available) {
  return check_header(p, available) == ROMFS_GOOD ? stated_length(p) : 0;
}

bool broken(romfs_fault_t *fault, const romfs_fault_t &found, romfs_break_t what) {
  if (fault) {
    *fault = found;
    fault->what = what;
  }
  return false;
}

// Every node, its name and its data lie before the check bytes, and each
// offset moves past the node it belongs to, so the walk ends at an end node.
// Sums are 64-bit: no field can wrap them round. The first node has room for
// an end node's offset in every image of an allowed length.
bool chain_holds(const uint8_t *p, uint32_t length, romfs_fault_t *fault) {
  const uint64_t end = length - CHECK_SIZE;
  uint64_t pos = ROMFS_HEADER_SIZE;
  for (uint32_t file = 1;; ++file) {
    const uint8_t *node = p + pos;
    const uint32_t offset = next_offset(node);
    if (offset == 0) return true;
    romfs_fault_t found{ROMFS_NODE_CUT, file, static_cast<uint32_t>(pos), nullptr, 0, offset,
                        static_cast<uint32_t>(end)};
    if (pos + ROMFS_NODE_HEADER_SIZE > end) return broken(fault, found, ROMFS_NODE_CUT);
    const uint16_t name_size = get_le16(node + NODE_NAME_SIZE);
    found.size = get_le32(node + NODE_FILE_SIZE);
    if (pos + ROMFS_NODE_HEADER_SIZE + name_size > end) return broken(fault, found, ROMFS_NODE_CUT);
    if (name_size == 0 || !std::memchr(node_name(node), '\0', name_size))
      return broken(fault, found, ROMFS_NAME_UNENDED);
    found.name = node_name(node);
    const uint64_t node_size = uint64_t{ROMFS_NODE_HEADER_SIZE} + name_size + found.size;
    if (pos + node_size > end) return broken(fault, found, ROMFS_DATA_PAST_END);
    if (offset < node_size) return broken(fault, found, ROMFS_NEXT_INSIDE);
    pos += offset;
    if (pos + END_NODE_SIZE > end) return broken(fault, found, ROMFS_NEXT_PAST_END);
  }
}

int find_file(const uint8_t *first, const char *path, romfs_data_t *ptr) {
  for (const uint8_t *node = first; next_offset(node) != 0; node += next_offset(node)) {
    if (std::strcmp(node_name(node), path) == 0) {
      *ptr = node_data(node);
      return 0;
    }
  }
  return -1;
}

}  // namespace

void romfs_init() {}

romfs_check_t romfs_check(const void *ptr, uint32_t available, romfs_fault_t *fault) {
  const auto *p = static_cast<const uint8_t *>(ptr);
  const romfs_check_t header = check_header(p, available);
  if (header != ROMFS_GOOD) return header;
  const uint32_t length = stated_length(p);
  if (crc_calculate(CRC_INIT, p, length) != CRC_GOOD_RESIDUE) return ROMFS_BAD_CHECK;
  return chain_holds(p, length, fault) ? ROMFS_GOOD : ROMFS_BROKEN_CHAIN;
}

uint32_t romfs_stated_length(const void *ptr, uint32_t available) {
  const auto *p = static_cast<const uint8_t *>(ptr);
  return has_header(p, available) ? stated_length(p) : 0;
}

uint8_t romfs_is_valid(const void *ptr, uint32_t available) { return romfs_check(ptr, available) == ROMFS_GOOD ? 1 : 0; }

// A refused image leaves the one mounted before in place: its owner frees
// that only once the new one is mounted.
int romfs_mount(const void *ptr, uint32_t available) {
  const auto *p = static_cast<const uint8_t *>(ptr);
  const uint32_t length = image_length(p, available);
  if (length == 0 || !chain_holds(p, length, nullptr)) return -1;
  first_node = p + ROMFS_HEADER_SIZE;
  valid_fs = 1;
  return 0;
}

void romfs_unmount() {
  valid_fs = 0;
  first_node = nullptr;
}

int romfs_mmap(const char *path, romfs_data_t *ptr) {
  if (!valid_fs || !path || !ptr) return -1;
  return find_file(first_node, path, ptr);
}

int romfs_find(const void *image, uint32_t available, const char *path, romfs_data_t *ptr) {
  const auto *p = static_cast<const uint8_t *>(image);
  const uint32_t length = image_length(p, available);
  if (length == 0 || !path || !ptr || !chain_holds(p, length, nullptr)) return -1;
  return find_file(p + ROMFS_HEADER_SIZE, path, ptr);
}

void romfs_traverse(romfs_entry_cb_f cb) {
  if (!valid_fs || !cb) return;
  for (const uint8_t *node = first_node; next_offset(node) != 0; node += next_offset(node)) {
    romfs_data_t data = node_data(node);
    cb(node_name(node), &data);
  }
}
