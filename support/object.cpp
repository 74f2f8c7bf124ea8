#include "support/object.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "bsp/byteorder.h"
#include "bsp/heap.h"

namespace {

// Every variant begins with the common head, so a pointer to the variant and
// to its head convert into each other.
struct object_boolean_t {
  object_t h;
  int v;
};

struct object_integer_t {
  object_t h;
  int32_t v;
};

struct object_long_t {
  object_t h;
  int64_t v;
};

struct object_double_t {
  object_t h;
  double v;
};

struct object_timestamp_t {
  object_t h;
  time_t v;
};

// The text and its NUL follow the head in the same allocation.
struct object_string_t {
  object_t h;
  const char *ptr;
  uint16_t len;
};

// The bytes follow the head in the same allocation.
struct object_blob_t {
  object_t h;
  const uint8_t *ptr;
  uint32_t len;
};

// One allocation per field: the key's copy follows the field.
struct object_field_t {
  object_field_t *prev;
  object_field_t *next;
  const char *k;
  object_t *v;
};

struct object_map_t {
  object_t h;
  object_field_t *head;
  object_field_t *tail;
};

struct object_array_t {
  object_t h;
  uint16_t used;
  uint16_t slot_cnt;
  object_t **slots;
};

constexpr uint16_t slot_step = 8;
constexpr uint32_t max_slots = OBJECT_MAX_TEXT;
// A key travels with its NUL behind a 16-bit length.
constexpr size_t max_key_len = OBJECT_MAX_TEXT - 1;

object_t null_value{OBJ_TYPE_NULL, 0};
object_boolean_t true_value{{OBJ_TYPE_BOOLEAN, 0}, 1};
object_boolean_t false_value{{OBJ_TYPE_BOOLEAN, 0}, 0};

template <class T>
T *as(object_t *obj) {
  return reinterpret_cast<T *>(obj);
}

template <class T>
const T *as(const object_t *obj) {
  return reinterpret_cast<const T *>(obj);
}

bool is_shared(const object_t *obj) { return obj->type == OBJ_TYPE_NULL || obj->type == OBJ_TYPE_BOOLEAN; }

template <class T, class V>
object_t *new_scalar(object_type_t type, V v) {
  void *mem = heap_alloc(sizeof(T), HEAP_TAG);
  if (!mem) return nullptr;
  return &(new (mem) T{{type, 1}, v})->h;
}

object_array_t *array_of(object_t *obj) {
  return obj && obj->type == OBJ_TYPE_ARRAY ? as<object_array_t>(obj) : nullptr;
}

object_map_t *map_of(object_t *obj) { return obj && obj->type == OBJ_TYPE_MAP ? as<object_map_t>(obj) : nullptr; }

const object_map_t *map_of(const object_t *obj) {
  return obj && obj->type == OBJ_TYPE_MAP ? as<object_map_t>(obj) : nullptr;
}

object_field_t *find_field(const object_map_t *m, const char *key) {
  for (object_field_t *f = m->head; f; f = f->next)
    if (std::strcmp(f->k, key) == 0) return f;
  return nullptr;
}

// Grows the slot table in steps of 8 until it holds `want` slots; new slots are NULL.
bool array_reserve(object_array_t *a, uint32_t want) {
  if (want <= a->slot_cnt) return true;
  if (want > max_slots) return false;
  uint32_t cnt = (want + slot_step - 1) / slot_step * slot_step;
  if (cnt > max_slots) cnt = max_slots;
  auto size = static_cast<uint32_t>(cnt * sizeof(object_t *));
  void *mem = a->slots ? heap_realloc(a->slots, size, HEAP_TAG) : heap_alloc(size, HEAP_TAG);
  if (!mem) return false;
  a->slots = static_cast<object_t **>(mem);
  for (uint32_t i = a->slot_cnt; i < cnt; ++i) a->slots[i] = nullptr;
  a->slot_cnt = static_cast<uint16_t>(cnt);
  return true;
}

void free_map(object_map_t *m) {
  object_field_t *f = m->head;
  while (f) {
    object_field_t *next = f->next;
    object_destroy(f->v);
    heap_free(f, HEAP_TAG);
    f = next;
  }
  heap_free(m, HEAP_TAG);
}

void free_array(object_array_t *a) {
  for (uint16_t i = 0; i < a->used; ++i) object_destroy(a->slots[i]);
  if (a->slots) heap_free(a->slots, HEAP_TAG);
  heap_free(a, HEAP_TAG);
}

// ---- binary form

// Writes into `buf`, or with no buffer only counts. Containers nested deeper
// than the decoder accepts are refused, which also stops a value that holds
// itself.
class encoder {
 public:
  encoder(uint8_t *buf, uint32_t cap) : buf_(buf), cap_(cap) {}

  uint64_t size() const { return pos_; }

  bool value(const object_t *obj, int depth) {
    switch (obj->type) {
      case OBJ_TYPE_NULL: return token(OBJ_TOK_NULL);
      case OBJ_TYPE_BOOLEAN: return token(as<object_boolean_t>(obj)->v ? OBJ_TOK_TRUE : OBJ_TOK_FALSE);
      case OBJ_TYPE_INTEGER:
        return token(OBJ_TOK_INTEGER) && be32(static_cast<uint32_t>(as<object_integer_t>(obj)->v));
      case OBJ_TYPE_LONG: return token(OBJ_TOK_LONG) && be64(static_cast<uint64_t>(as<object_long_t>(obj)->v));
      case OBJ_TYPE_DOUBLE: return token(OBJ_TOK_DOUBLE) && be64(std::bit_cast<uint64_t>(as<object_double_t>(obj)->v));
      case OBJ_TYPE_TIMESTAMP: return timestamp(as<object_timestamp_t>(obj)->v);
      case OBJ_TYPE_STRING: {
        const object_string_t *s = as<object_string_t>(obj);
        return token(OBJ_TOK_STRING) && be16(s->len) && bytes(s->ptr, s->len);
      }
      case OBJ_TYPE_BLOB: {
        const object_blob_t *b = as<object_blob_t>(obj);
        return token(OBJ_TOK_BLOB) && be32(b->len) && bytes(b->ptr, b->len);
      }
      case OBJ_TYPE_MAP: return depth < OBJECT_MAX_DEPTH && map(as<object_map_t>(obj), depth);
      case OBJ_TYPE_ARRAY: return depth < OBJECT_MAX_DEPTH && array(as<object_array_t>(obj), depth);
      default: return true;  // an unknown type has no encoding
    }
  }

 private:
  bool bytes(const void *p, uint64_t n) {
    if (buf_) {
      if (n > cap_ - pos_) return false;
      if (n) std::memcpy(buf_ + pos_, p, n);
    }
    pos_ += n;
    return true;
  }

  bool token(uint8_t t) { return bytes(&t, 1); }

  bool be16(uint16_t v) {
    uint8_t b[2];
    put_be16(b, v);
    return bytes(b, sizeof b);
  }

  bool be32(uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    return bytes(b, sizeof b);
  }

  bool be64(uint64_t v) {
    uint8_t b[8];
    put_be64(b, v);
    return bytes(b, sizeof b);
  }

  // The wire holds 32 signed bits; a time beyond them is refused, not wrapped.
  // Measuring still counts it, as its size is known.
  bool timestamp(time_t v) {
    if (buf_ && (v < INT32_MIN || v > INT32_MAX)) return false;
    return token(OBJ_TOK_TIMESTAMP) && be32(static_cast<uint32_t>(static_cast<int32_t>(v)));
  }

  bool map(const object_map_t *m, int depth) {
    if (!token(OBJ_TOK_MAP_START)) return false;
    for (const object_field_t *f = m->head; f; f = f->next) {
      size_t klen = std::strlen(f->k);
      if (klen > max_key_len) return false;
      if (!token(OBJ_TOK_MAP_KEY) || !be16(static_cast<uint16_t>(klen + 1)) || !bytes(f->k, klen + 1) ||
          !value(f->v, depth + 1))
        return false;
    }
    return token(OBJ_TOK_END);
  }

  bool array(const object_array_t *a, int depth) {
    if (!token(OBJ_TOK_ARRAY_START)) return false;
    for (uint16_t i = 0; i < a->used; ++i) {
      const object_t *v = a->slots[i];
      if (!(v ? value(v, depth + 1) : token(OBJ_TOK_NULL))) return false;
    }
    return token(OBJ_TOK_END);
  }

  uint8_t *buf_;
  uint64_t cap_;
  uint64_t pos_ = 0;
};

// Reads one value from bytes that come from outside: every length is checked
// against what is left, and nesting stops at OBJECT_MAX_DEPTH.
class decoder {
 public:
  decoder(const uint8_t *buf, uint32_t len) : buf_(buf), len_(len) {}

  uint32_t consumed() const { return pos_; }

  // NULL when the bytes are not one whole value; a partial value is destroyed.
  object_t *value(int depth) {
    const uint8_t *p = take(1);
    if (!p) return nullptr;
    switch (*p) {
      case OBJ_TOK_NULL: return object_new_null();
      case OBJ_TOK_TRUE: return object_new_boolean(1);
      case OBJ_TOK_FALSE: return object_new_boolean(0);
      case OBJ_TOK_INTEGER:
        return (p = take(4)) ? object_new_integer(static_cast<int32_t>(get_be32(p))) : nullptr;
      case OBJ_TOK_LONG: return (p = take(8)) ? object_new_long(static_cast<int64_t>(get_be64(p))) : nullptr;
      case OBJ_TOK_DOUBLE: return (p = take(8)) ? object_new_double(std::bit_cast<double>(get_be64(p))) : nullptr;
      case OBJ_TOK_TIMESTAMP:
        return (p = take(4)) ? object_new_timestamp(static_cast<int32_t>(get_be32(p))) : nullptr;
      case OBJ_TOK_STRING: {
        if (!(p = take(2))) return nullptr;
        uint16_t n = get_be16(p);
        return (p = take(n)) ? object_new_string_len(reinterpret_cast<const char *>(p), n) : nullptr;
      }
      case OBJ_TOK_BLOB: {
        if (!(p = take(4))) return nullptr;
        uint32_t n = get_be32(p);
        return (p = take(n)) ? object_new_blob(p, n) : nullptr;
      }
      case OBJ_TOK_MAP_START: return depth < OBJECT_MAX_DEPTH ? map(depth) : nullptr;
      case OBJ_TOK_ARRAY_START: return depth < OBJECT_MAX_DEPTH ? array(depth) : nullptr;
      default: return nullptr;
    }
  }

 private:
  // The next n bytes, or NULL when fewer are left.
  const uint8_t *take(uint32_t n) {
    if (n > len_ - pos_) return nullptr;
    const uint8_t *p = buf_ + pos_;
    pos_ += n;
    return p;
  }

  bool at_end_token() {
    if (pos_ < len_ && buf_[pos_] == OBJ_TOK_END) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A key is its declared bytes, the last one NUL; the text ends at the first NUL.
  const char *key() {
    const uint8_t *p = take(1);
    if (!p || *p != OBJ_TOK_MAP_KEY || !(p = take(2))) return nullptr;
    uint16_t n = get_be16(p);
    if (n == 0 || !(p = take(n)) || p[n - 1] != 0) return nullptr;
    return reinterpret_cast<const char *>(p);
  }

  object_t *map(int depth) {
    object_t *m = object_new_map();
    if (!m) return nullptr;
    while (!at_end_token()) {
      const char *k = key();
      object_t *v = k ? value(depth + 1) : nullptr;
      if (!v || object_map_add(m, k, v) != 0) {
        object_destroy(v);
        object_destroy(m);
        return nullptr;
      }
    }
    return m;
  }

  object_t *array(int depth) {
    object_t *a = object_new_array();
    if (!a) return nullptr;
    while (!at_end_token()) {
      object_t *v = value(depth + 1);
      if (!v || object_array_add(a, v) != 0) {
        object_destroy(v);
        object_destroy(a);
        return nullptr;
      }
    }
    return a;
  }

  const uint8_t *buf_;
  uint32_t len_;
  uint32_t pos_ = 0;
};

// ---- the map builder

bool is_default(const object_field_spec &f) {
  switch (f.type) {
    case OBJ_TYPE_BOOLEAN:
    case OBJ_TYPE_INTEGER:
    case OBJ_TYPE_LONG:
    case OBJ_TYPE_TIMESTAMP: return f.number == 0;
    case OBJ_TYPE_DOUBLE: return f.real == 0.0;  // -0.0 too
    case OBJ_TYPE_STRING:
    case OBJ_TYPE_BLOB:
    case OBJ_TYPE_MAP:
    case OBJ_TYPE_ARRAY: return f.ptr == nullptr;
    default: return false;  // a null field is asked for on purpose
  }
}

object_t *field_value(const object_field_spec &f) {
  switch (f.type) {
    case OBJ_TYPE_NULL: return object_new_null();
    case OBJ_TYPE_BOOLEAN: return object_new_boolean(f.number != 0);
    case OBJ_TYPE_INTEGER: return object_new_integer(static_cast<int32_t>(f.number));
    case OBJ_TYPE_LONG: return object_new_long(f.number);
    case OBJ_TYPE_DOUBLE: return object_new_double(f.real);
    case OBJ_TYPE_TIMESTAMP: return object_new_timestamp(static_cast<time_t>(f.number));
    case OBJ_TYPE_STRING: return object_new_string(static_cast<const char *>(f.ptr));
    case OBJ_TYPE_BLOB: return object_new_blob(static_cast<const uint8_t *>(f.ptr), f.len);
    case OBJ_TYPE_MAP:
    case OBJ_TYPE_ARRAY: {
      auto *v = const_cast<object_t *>(static_cast<const object_t *>(f.ptr));
      return object_is_type(v, f.type) ? object_get_ref(v) : nullptr;
    }
    default: return nullptr;
  }
}

bool builder_add(object_t *map, int flags, const object_field_spec &f) {
  if (f.type < OBJ_TYPE_NULL || f.type > OBJ_TYPE_BLOB) return false;
  if ((flags & OBJ_BUILD_FLAGS_IGNORE_DEFAULT) && is_default(f)) return true;
  object_t *v = field_value(f);
  if (!v) return false;
  if (object_map_add(map, f.key, v) == 0) return true;
  object_destroy(v);
  return false;
}

}  // namespace

// ---- construction

object_t *object_new_null() { return &null_value; }
object_t *object_new_boolean(int v) { return v ? &true_value.h : &false_value.h; }
object_t *object_new_integer(int32_t v) { return new_scalar<object_integer_t>(OBJ_TYPE_INTEGER, v); }
object_t *object_new_long(int64_t v) { return new_scalar<object_long_t>(OBJ_TYPE_LONG, v); }
object_t *object_new_double(double v) { return new_scalar<object_double_t>(OBJ_TYPE_DOUBLE, v); }
object_t *object_new_timestamp(time_t v) { return new_scalar<object_timestamp_t>(OBJ_TYPE_TIMESTAMP, v); }

// A text longer than a string value holds is refused rather than cut.
object_t *object_new_string(const char *v) {
  if (!v) return nullptr;
  size_t len = std::strlen(v);
  return len <= OBJECT_MAX_TEXT ? object_new_string_len(v, static_cast<uint16_t>(len)) : nullptr;
}

object_t *object_new_string_len(const char *v, uint16_t len) {
  if (!v) return nullptr;
  void *mem = heap_alloc(static_cast<uint32_t>(sizeof(object_string_t) + len + 1u), HEAP_TAG);
  if (!mem) return nullptr;
  auto *s = new (mem) object_string_t{{OBJ_TYPE_STRING, 1}, nullptr, len};
  char *text = reinterpret_cast<char *>(s + 1);
  std::memcpy(text, v, len);
  text[len] = '\0';
  s->ptr = text;
  return &s->h;
}

object_t *object_new_blob(const uint8_t *v, uint32_t len) {
  if (!v || len > UINT32_MAX - sizeof(object_blob_t)) return nullptr;
  void *mem = heap_alloc(static_cast<uint32_t>(sizeof(object_blob_t) + len), HEAP_TAG);
  if (!mem) return nullptr;
  auto *b = new (mem) object_blob_t{{OBJ_TYPE_BLOB, 1}, nullptr, len};
  auto *bytes = reinterpret_cast<uint8_t *>(b + 1);
  if (len) std::memcpy(bytes, v, len);
  b->ptr = bytes;
  return &b->h;
}

object_t *object_new_map() {
  void *mem = heap_alloc(sizeof(object_map_t), HEAP_TAG);
  if (!mem) return nullptr;
  return &(new (mem) object_map_t{{OBJ_TYPE_MAP, 1}, nullptr, nullptr})->h;
}

object_t *object_new_array() {
  void *mem = heap_alloc(sizeof(object_array_t), HEAP_TAG);
  if (!mem) return nullptr;
  return &(new (mem) object_array_t{{OBJ_TYPE_ARRAY, 1}, 0, 0, nullptr})->h;
}

object_t *object_new_map_builder(int flags, std::initializer_list<object_field_spec> fields) {
  object_t *map = object_new_map();
  if (!map) return nullptr;
  for (const object_field_spec &f : fields) {
    if (!builder_add(map, flags, f)) {
      object_destroy(map);
      return nullptr;
    }
  }
  return map;
}

// ---- reference counting

object_t *object_get_ref(object_t *obj) {
  // The shared values stay at 0: they are never freed, so they need no count.
  if (obj && !is_shared(obj)) ++obj->ref;
  return obj;
}

int object_destroy(object_t *obj) {
  if (!obj || obj->type < OBJ_TYPE_NULL || obj->type > OBJ_TYPE_BLOB || is_shared(obj)) return 0;
  if (--obj->ref >= 1) return 0;
  switch (obj->type) {
    case OBJ_TYPE_MAP: free_map(as<object_map_t>(obj)); break;
    case OBJ_TYPE_ARRAY: free_array(as<object_array_t>(obj)); break;
    default: heap_free(obj, HEAP_TAG); break;
  }
  return 0;
}

// Nothing needs a copy of a value; sharing a reference serves.
object_t *object_copy(object_t *, int) { return nullptr; }

// ---- type and value access

int object_get_type(const object_t *obj) { return obj ? obj->type : -1; }
int object_is_type(const object_t *obj, int type) { return obj && obj->type == type; }

int object_get_boolean(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_BOOLEAN) ? as<object_boolean_t>(obj)->v : 0;
}
int32_t object_get_integer(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_INTEGER) ? as<object_integer_t>(obj)->v : 0;
}
int64_t object_get_long(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_LONG) ? as<object_long_t>(obj)->v : 0;
}
double object_get_double(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_DOUBLE) ? as<object_double_t>(obj)->v : 0.0;
}
time_t object_get_timestamp(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_TIMESTAMP) ? as<object_timestamp_t>(obj)->v : 0;
}
const char *object_get_string(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_STRING) ? as<object_string_t>(obj)->ptr : nullptr;
}
uint16_t object_get_string_len(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_STRING) ? as<object_string_t>(obj)->len : 0;
}
const uint8_t *object_get_blob(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_BLOB) ? as<object_blob_t>(obj)->ptr : nullptr;
}
uint32_t object_get_blob_len(const object_t *obj) {
  return object_is_type(obj, OBJ_TYPE_BLOB) ? as<object_blob_t>(obj)->len : 0;
}

// ---- maps

int object_map_add(object_t *map, const char *key, object_t *v) {
  object_map_t *m = map_of(map);
  if (!m || !key || !v) return -1;
  if (object_field_t *f = find_field(m, key)) {
    object_t *old = f->v;
    f->v = v;
    object_destroy(old);
    return 0;
  }
  size_t klen = std::strlen(key);
  if (klen > max_key_len) return -1;
  void *mem = heap_alloc(static_cast<uint32_t>(sizeof(object_field_t) + klen + 1), HEAP_TAG);
  if (!mem) return -1;
  auto *f = new (mem) object_field_t{m->tail, nullptr, nullptr, v};
  char *k = reinterpret_cast<char *>(f + 1);
  std::memcpy(k, key, klen + 1);
  f->k = k;
  (m->tail ? m->tail->next : m->head) = f;
  m->tail = f;
  return 0;
}

int object_map_add_string(object_t *map, const char *key, const char *text) {
  object_t *v = object_new_string(text);
  if (!v) return -1;
  if (object_map_add(map, key, v) == 0) return 0;
  object_destroy(v);
  return -1;
}

object_t *object_map_get(const object_t *map, const char *key) {
  const object_map_t *m = map_of(map);
  if (!m || !key) return nullptr;
  object_field_t *f = find_field(m, key);
  return f ? f->v : nullptr;
}

int object_map_destroy(object_t *map, const char *key) {
  object_map_t *m = map_of(map);
  object_field_t *f = m && key ? find_field(m, key) : nullptr;
  if (!f) return -1;
  (f->prev ? f->prev->next : m->head) = f->next;
  (f->next ? f->next->prev : m->tail) = f->prev;
  object_destroy(f->v);
  heap_free(f, HEAP_TAG);
  return 0;
}

// *ctx holds the next field; once the last is handed out it holds the map
// itself, so that a finished walk does not start over.
int object_map_next(const object_t *map, object_entry_t *entry, void **ctx) {
  const object_map_t *m = map_of(map);
  if (!m || !entry || !ctx || *ctx == m) return -1;
  object_field_t *f = *ctx ? static_cast<object_field_t *>(*ctx) : m->head;
  if (!f) return -1;
  entry->k = f->k;
  entry->v = f->v;
  *ctx = f->next ? static_cast<void *>(f->next) : const_cast<object_map_t *>(m);
  return 0;
}

// ---- arrays

uint16_t object_array_size(const object_t *arr) {
  return object_is_type(arr, OBJ_TYPE_ARRAY) ? as<object_array_t>(arr)->used : 0;
}

int object_array_add(object_t *arr, object_t *v) {
  object_array_t *a = array_of(arr);
  if (!a || !v || !array_reserve(a, a->used + 1u)) return -1;
  a->slots[a->used++] = v;
  return 0;
}

int object_array_put(object_t *arr, uint16_t idx, object_t *v) {
  object_array_t *a = array_of(arr);
  if (!a || !v || !array_reserve(a, idx + 1u)) return -1;
  object_t *old = a->slots[idx];
  a->slots[idx] = v;
  if (idx >= a->used) a->used = static_cast<uint16_t>(idx + 1);
  object_destroy(old);
  return 0;
}

object_t *object_array_get(const object_t *arr, uint16_t idx) {
  if (!object_is_type(arr, OBJ_TYPE_ARRAY)) return nullptr;
  const object_array_t *a = as<object_array_t>(arr);
  return idx < a->used ? a->slots[idx] : nullptr;
}

// ---- binary form

int object_serialize(const object_t *obj, uint8_t *buf, uint32_t *len) {
  if (!obj || !len) return -1;
  encoder e(buf, buf ? *len : 0);
  if (!e.value(obj, 0) || e.size() > UINT32_MAX) return -1;
  *len = static_cast<uint32_t>(e.size());
  return 0;
}

int object_deserialize(object_t **obj, const uint8_t *buf, uint32_t *len) {
  if (!obj) return -1;
  *obj = nullptr;
  if (!buf || !len || *len == 0) return -1;
  decoder d(buf, *len);
  *obj = d.value(0);
  if (!*obj) return -1;
  *len = d.consumed();
  return 0;
}
