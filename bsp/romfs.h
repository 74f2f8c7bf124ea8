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
  ROMFS_GOOD = 0,          // a whole image with its magic, an allowed length and a good check
  ROMFS_NOT_AN_IMAGE = 1,  // no header with the magic
  ROMFS_BAD_LENGTH = 2,    // a length no image has
  ROMFS_CUT_SHORT = 3,     // the header gives more bytes than there are
  ROMFS_BAD_CHECK = 4,
};
romfs_check_t romfs_check(const void *ptr, uint32_t available);
// The image's length as its header gives it; 0 without a header.
uint32_t romfs_stated_length(const void *ptr, uint32_t available);
// 1 when romfs_check finds a good image.
uint8_t romfs_is_valid(const void *ptr, uint32_t available);
// Mounts a valid image after checking its whole node chain, so that look-ups
// can trust it; -1 (nothing mounted) when the chain does not hold together.
int romfs_mount(const void *ptr, uint32_t available);
void romfs_unmount();
int romfs_mmap(const char *path, romfs_data_t *ptr);
// romfs_mmap over an image that is not mounted (one being checked before it
// replaces the mounted one): -1 when the image does not hold together or
// has no such file.
int romfs_find(const void *image, uint32_t available, const char *path, romfs_data_t *ptr);
void romfs_traverse(romfs_entry_cb_f cb);
