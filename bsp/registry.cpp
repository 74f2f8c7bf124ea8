#include "bsp/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bsp/debug.h"
#include "bsp/file_replace.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"

namespace {

namespace fs = std::filesystem;

registry_entry_t registry_data[REGISTRY_MAX_ENTRIES];
int registry_max;
char regdir[SLAVE_PATH_MAX];
// A folder that refuses writes (a full disk) is told once, and so is its end.
bool write_failing;

char *copy_text(const char *s) {
  size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n), HEAP_TAG));
  if (p) std::memcpy(p, s, n);
  return p;
}

void free_entry(registry_entry_t &e) {
  heap_free(const_cast<char *>(e.name), HEAP_TAG);
  heap_free(const_cast<void *>(e.ptr), HEAP_TAG);
  e = registry_entry_t{};
}

int find(const char *name) {
  for (int i = 0; i < registry_max; ++i)
    if (std::strcmp(registry_data[i].name, name) == 0) return i;
  return -1;
}

// Fills `e` with owned copies of the name and the value bytes.
bool make_entry(registry_entry_t &e, const char *name, uint8_t type, const void *value, uint16_t len) {
  char *n = copy_text(name);
  void *v = heap_alloc(len ? len : 1, HEAP_TAG);
  if (!n || !v) {
    heap_free(n, HEAP_TAG);
    heap_free(v, HEAP_TAG);
    return false;
  }
  if (len) std::memcpy(v, value, len);
  e = {n, type, len, v};
  return true;
}

// Room for the registry directory, a key, and the temporary file's dot and suffix.
constexpr size_t PATH_ROOM = SLAVE_PATH_MAX + REGISTRY_MAX_NAME + 8;
constexpr long MAX_FILE_BYTES = 1 + UINT16_MAX;  // type byte and the largest value
constexpr uint32_t NAME_LIST_STEP = 64;
constexpr const char *TEMP_SUFFIX = ".tmp";

// regdir + prefix + name + suffix; false when it does not fit.
bool path_of(char (&out)[PATH_ROOM], const char *name, const char *prefix = "", const char *suffix = "") {
  const size_t parts[] = {std::strlen(regdir), std::strlen(prefix), std::strlen(name), std::strlen(suffix)};
  if (parts[0] + parts[1] + parts[2] + parts[3] + 1 > PATH_ROOM) return false;
  char *p = out;
  for (const char *text : {static_cast<const char *>(regdir), prefix, name, suffix}) {
    const size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    p += n;
  }
  *p = '\0';
  return true;
}

// A property written by hand may lack its NUL or carry a line feed: the
// value is the text up to the first line feed (a carriage return stays).
uint32_t property_text_length(const uint8_t *value, uint32_t len) {
  uint32_t n = 0;
  while (n < len && value[n] != '\n' && value[n] != '\0') ++n;
  return n;
}

// The whole file in a heap block the caller frees; null when it cannot be
// read or is larger than any value.
uint8_t *read_file(const char *path, uint32_t *len) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return nullptr;
  uint8_t *data = nullptr;
  long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  if (size >= 0 && size <= MAX_FILE_BYTES && std::fseek(f, 0, SEEK_SET) == 0) {
    data = static_cast<uint8_t *>(heap_alloc(static_cast<uint32_t>(size) + 1, HEAP_TAG));
    if (data && std::fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      heap_free(data, HEAP_TAG);
      data = nullptr;
    }
  }
  std::fclose(f);
  if (data) *len = static_cast<uint32_t>(size);
  return data;
}

// Written to a hidden temporary file and renamed over the old one, so a
// crash or a power cut never leaves half a value; a failure keeps the old one.
bool write_file(const char *name, uint8_t type, const void *value, uint16_t len) {
  char final_path[PATH_ROOM];
  char temp_path[PATH_ROOM];
  if (!path_of(final_path, name) || !path_of(temp_path, name, ".", TEMP_SUFFIX)) return false;
  const file_piece_t pieces[] = {{&type, 1}, {value, len}};
  int error = 0;
  if (file_replace(final_path, temp_path, pieces, 2, &error) != FILE_REPLACED) {
    if (!write_failing) {
      debug_write(0, "registry: cannot write %s (%s); its old value stays\r\n", name, std::strerror(error));
    }
    write_failing = true;
    return false;
  }
  if (write_failing) debug_write(0, "registry: writes again (%s)\r\n", name);
  write_failing = false;
  return true;
}

using key_name = char[REGISTRY_MAX_NAME + 1];

int compare_names(const void *a, const void *b) {
  return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The plain key files of the registry directory, in a heap array the caller frees.
key_name *list_keys(uint32_t *count) {
  key_name *names = nullptr;
  uint32_t used = 0, room = 0;
  std::error_code ec;
  fs::directory_iterator it(regdir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path().filename();
    const char *name = file.c_str();
    std::error_code entry_ec;  // one unreadable entry does not end the listing
    if (!registry_name_is_safe(name) || !it->is_regular_file(entry_ec)) continue;
    if (used == room) {
      auto *grown = static_cast<key_name *>(heap_realloc(names, (room + NAME_LIST_STEP) * sizeof(key_name), HEAP_TAG));
      if (!grown) break;
      names = grown;
      room += NAME_LIST_STEP;
    }
    std::strcpy(names[used++], name);
  }
  *count = used;
  return names;
}

}  // namespace

bool registry_name_is_safe(const char *name) {
  if (!name || !*name || name[0] == '.') return false;
  size_t n = 0;
  for (const char *p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok || n >= REGISTRY_MAX_NAME) return false;
  }
  return true;
}

void registry_init() {
  registry_max = 0;
  write_failing = false;
  if (!slave_expanddataname("registry/", regdir, sizeof regdir)) return;
  std::error_code ec;
  fs::create_directories(regdir, ec);
}

void registry_load() {
  if (!regdir[0]) return;
  uint32_t count = 0;
  key_name *names = list_keys(&count);
  // Directory order differs between file systems; name order keeps the
  // cache, and what is uploaded from it, the same everywhere.
  if (names) std::qsort(names, count, sizeof(key_name), compare_names);
  for (uint32_t i = 0; i < count && registry_max < REGISTRY_MAX_ENTRIES; ++i) {
    const char *name = names[i];
    char path[PATH_ROOM];
    uint32_t len = 0;
    uint8_t *raw = find(name) < 0 && path_of(path, name) ? read_file(path, &len) : nullptr;
    if (raw && len >= 2) {
      const uint8_t type = raw[0];
      uint32_t value_len = len - 1;
      if (type == REGISTRY_TYPE_PROPERTY) {
        value_len = property_text_length(raw + 1, value_len);
        raw[1 + value_len] = '\0';  // the read block has room for it
        ++value_len;
      }
      if (value_len <= UINT16_MAX &&
          make_entry(registry_data[registry_max], name, type, raw + 1, static_cast<uint16_t>(value_len)))
        ++registry_max;
    }
    if (raw) heap_free(raw, HEAP_TAG);
  }
  if (names) heap_free(names, HEAP_TAG);
}

int registry_get(registry_entry_t *entry, const char *name) {
  if (!entry || !name) return -1;
  int i = find(name);
  if (i < 0) return -1;
  *entry = registry_data[i];
  return 0;
}

int registry_next(registry_entry_t *entry, void **ctx) {
  if (!entry || !ctx) return -1;
  auto index = reinterpret_cast<uintptr_t>(*ctx);
  if (index >= static_cast<uintptr_t>(registry_max)) return -1;
  *entry = registry_data[index];
  *ctx = reinterpret_cast<void *>(index + 1);
  return 0;
}

int registry_write(const registry_entry_t *entry) {
  if (!entry || !registry_name_is_safe(entry->name) || (entry->len && !entry->ptr) || !regdir[0]) return -1;
  if (!write_file(entry->name, entry->type, entry->ptr, entry->len)) return -1;
  registry_entry_t fresh;
  if (!make_entry(fresh, entry->name, entry->type, entry->ptr, entry->len)) return 0;
  int i = find(entry->name);
  if (i >= 0) {
    free_entry(registry_data[i]);
    registry_data[i] = fresh;
  } else if (registry_max < REGISTRY_MAX_ENTRIES) {
    registry_data[registry_max++] = fresh;
  } else {
    free_entry(fresh);  // stored; the cache shows it after the next start
  }
  return 0;
}

int registry_writen(const registry_entry_t *entries, int n) {
  for (int i = 0; entries && i < n; ++i) registry_write(&entries[i]);
  return 0;
}

int registry_delete() {
  for (int i = 0; i < registry_max; ++i) free_entry(registry_data[i]);
  registry_max = 0;
  return 0;
}

bool registry_stored(const char *name) {
  if (!registry_name_is_safe(name) || !regdir[0]) return false;
  char path[PATH_ROOM];
  std::error_code ec;
  if (!path_of(path, name)) return false;
  auto size = fs::file_size(path, ec);
  return !ec && size >= 2;
}
