// The read-only configuration image: checked, mounted in memory and read in
// place by path. Nothing is copied; pointers handed out stay valid until the
// image is unmounted.
#pragma once

#include <cstdint>

constexpr uint32_t ROMFS_MAGIC = 0x0C0FFEE0;
constexpr uint32_t ROMFS_MAX_LENGTH = 52428800;  // 50 MiB
constexpr uint32_t ROMFS_HEADER_SIZE = 8;        // magic, length
constexpr uint32_t ROMFS_NODE_HEADER_SIZE = 14;  // offset, reserved, name_size, file_size

struct romfs_data_t {
  uint32_t len;
  const void *ptr;
};

using romfs_entry_cb_f = int (*)(const char *name, const romfs_data_t *data);

void romfs_init();
// What a check of the `available` bytes at `ptr` finds, in the order it
// looks; it never reads past `available`.
enum romfs_check_t : uint8_t {
  ROMFS_GOOD = 0,          // a whole image with its magic, an allowed length, a good check and files that hold
  ROMFS_NOT_AN_IMAGE = 1,  // no header with the magic
  ROMFS_BAD_LENGTH = 2,    // a length no image has
  ROMFS_CUT_SHORT = 3,     // the header gives more bytes than there are
  ROMFS_BAD_CHECK = 4,
  ROMFS_BROKEN_CHAIN = 5,  // a good check, but its files do not hold together: built wrong
};
// How a file breaks the chain of an image's files.
enum romfs_break_t : uint8_t {
  ROMFS_NODE_CUT = 1,       // its node's header or name field runs past the image's files
  ROMFS_NAME_UNENDED = 2,   // its name field is empty or holds no NUL
  ROMFS_DATA_PAST_END = 3,  // its data run past the image's files
  ROMFS_NEXT_INSIDE = 4,    // the next node would start inside this one
  ROMFS_NEXT_PAST_END = 5,  // the next node would start where no node fits before the check bytes
};
// Where the chain breaks. Offsets count from the image's first byte.
struct romfs_fault_t {
  romfs_break_t what;
  uint32_t file;       // the file's place in the chain, from 1
  uint32_t node;       // where its node starts
  const char *name;    // its name inside the image; nullptr for ROMFS_NODE_CUT and ROMFS_NAME_UNENDED
  uint32_t size;       // its data's size as the node gives it
  uint32_t next;       // the node's distance to the next node
  uint32_t files_end;  // where the image's files end: its length less the check bytes
};
// With ROMFS_BROKEN_CHAIN, `fault` (when given) says where the chain breaks.
romfs_check_t romfs_check(const void *ptr, uint32_t available, romfs_fault_t *fault = nullptr);
// The image's length as its header gives it; 0 without a header.
uint32_t romfs_stated_length(const void *ptr, uint32_t available);
// 1 when romfs_check finds a good image.
uint8_t romfs_is_valid(const void *ptr, uint32_t available);
// Mounts an image after checking its whole chain of files, the same check
// romfs_check makes, so that look-ups can trust it; -1 when the chain does
// not hold together, and the image mounted before (if any) stays mounted.
// The check value is the caller's to check first.
int romfs_mount(const void *ptr, uint32_t available);
void romfs_unmount();
int romfs_mmap(const char *path, romfs_data_t *ptr);
// romfs_mmap over an image that is not mounted (one being checked before it
// replaces the mounted one): -1 when the image does not hold together or
// has no such file.
int romfs_find(const void *image, uint32_t available, const char *path, romfs_data_t *ptr);
void romfs_traverse(romfs_entry_cb_f cb);
