#include "bsp/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/slavemain.h"

namespace {

namespace fs = std::filesystem;

registry_entry_t registry_data[REGISTRY_MAX_ENTRIES];
int registry_max;
char regdir[SLAVE_PATH_MAX];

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

std::string path_of(const char *name) { return std::string(regdir) + name; }

// A property written by hand may lack its NUL or carry a line feed: the
// value is the text up to the first line feed (a carriage return stays).
std::vector<uint8_t> property_value(const std::vector<uint8_t> &raw) {
  auto end = std::find(raw.begin(), raw.end(), '\n');
  auto nul = std::find(raw.begin(), end, '\0');
  std::vector<uint8_t> v(raw.begin(), nul);
  v.push_back('\0');
  return v;
}

bool read_file(const fs::path &file, std::vector<uint8_t> &content) {
  FILE *f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n;
  content.clear();
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.insert(content.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Written to a hidden temporary file and renamed over the old one, so a
// crash never leaves half a value.
bool write_file(const char *name, uint8_t type, const void *value, uint16_t len) {
  std::string final_path = path_of(name);
  std::string temp_path = std::string(regdir) + "." + name + ".tmp";
  FILE *f = std::fopen(temp_path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fputc(type, f) != EOF && (len == 0 || std::fwrite(value, 1, len, f) == len);
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp_path.c_str(), final_path.c_str()) == 0) return true;
  std::remove(temp_path.c_str());
  return false;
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
  if (!slave_expanddataname("registry/", regdir, sizeof regdir)) return;
  std::error_code ec;
  fs::create_directories(regdir, ec);
}

void registry_load() {
  if (!regdir[0]) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto &f : fs::directory_iterator(regdir, ec))
    if (f.is_regular_file(ec)) names.push_back(f.path().filename().string());
  // Directory order differs between file systems; name order keeps the
  // cache, and what is uploaded from it, the same everywhere.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    if (registry_max >= REGISTRY_MAX_ENTRIES) break;
    if (!registry_name_is_safe(name.c_str()) || find(name.c_str()) >= 0) continue;
    std::vector<uint8_t> raw;
    if (!read_file(fs::path(regdir) / name, raw) || raw.size() < 2) continue;
    uint8_t type = raw[0];
    std::vector<uint8_t> value(raw.begin() + 1, raw.end());
    if (type == REGISTRY_TYPE_PROPERTY) value = property_value(value);
    if (value.size() > UINT16_MAX) continue;
    if (make_entry(registry_data[registry_max], name.c_str(), type, value.data(),
                   static_cast<uint16_t>(value.size())))
      ++registry_max;
  }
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
  if (!write_file(entry->name, entry->type, entry->ptr, entry->len)) {
    debug_write(0, "registry: cannot write %s\r\n", entry->name);
    return -1;
  }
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
  std::error_code ec;
  auto size = fs::file_size(path_of(name), ec);
  return !ec && size >= 2;
}
