// The engine's dynamic value: null, boolean, 32- and 64-bit integers, double,
// timestamp, text, blob, map (text keys in insertion order) and array, with
// reference counts and a compact big-endian tagged binary form.
//
// Ownership: constructors hand out one reference; whoever holds a reference
// releases it with object_destroy. Putting a value into a map or array hands
// the caller's reference to the container. Getters return borrowed pointers.
// Null and the two booleans are shared static values that are never freed
// and keep a count of 0.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>

enum object_type_t : int {
  OBJ_TYPE_NULL = 0,
  OBJ_TYPE_BOOLEAN = 1,
  OBJ_TYPE_INTEGER = 2,
  OBJ_TYPE_LONG = 3,
  OBJ_TYPE_DOUBLE = 4,
  OBJ_TYPE_TIMESTAMP = 5,
  OBJ_TYPE_MAP = 6,
  OBJ_TYPE_ARRAY = 7,
  OBJ_TYPE_STRING = 8,
  OBJ_TYPE_BLOB = 9,
};

// Tokens of the binary form.
enum object_token_t : uint8_t {
  OBJ_TOK_NULL = 'n',
  OBJ_TOK_TRUE = 't',
  OBJ_TOK_FALSE = 'f',
  OBJ_TOK_INTEGER = 'i',
  OBJ_TOK_LONG = 'l',
  OBJ_TOK_DOUBLE = 'd',
  OBJ_TOK_TIMESTAMP = 'c',
  OBJ_TOK_STRING = 's',
  OBJ_TOK_BLOB = 'b',
  OBJ_TOK_MAP_START = 'm',
  OBJ_TOK_MAP_KEY = 'k',
  OBJ_TOK_ARRAY_START = 'a',
  OBJ_TOK_END = 'x',
};

// Decoding refuses containers nested deeper than this.
constexpr int OBJECT_MAX_DEPTH = 64;
// Longest text and most array slots; a key is one byte shorter, as its length
// on the wire counts its NUL.
constexpr uint32_t OBJECT_MAX_TEXT = 65535;

struct object_t {
  object_type_t type;
  int ref;
};

struct object_entry_t {
  const char *k;
  object_t *v;
};

enum object_builder_flags_t : int {
  OBJ_BUILD_FLAGS_NONE = 0,
  OBJ_BUILD_FLAGS_IGNORE_DEFAULT = 1,  // leave out false, 0, 0.0, a 0 timestamp and null pointers
};

// One field for object_new_map_builder: the key, the type and the value of
// that type. Map and array values are taken with a new reference (the caller
// keeps its own); string and blob values are copied.
struct object_field_spec {
  const char *key;
  object_type_t type;
  int64_t number = 0;   // boolean, integer, long, timestamp
  double real = 0.0;    // double
  const void *ptr = nullptr;  // string text, blob bytes, map or array value
  uint32_t len = 0;     // blob length
};

inline object_field_spec obj_field_null(const char *k) { return {k, OBJ_TYPE_NULL}; }
inline object_field_spec obj_field_boolean(const char *k, int v) { return {k, OBJ_TYPE_BOOLEAN, v != 0}; }
inline object_field_spec obj_field_integer(const char *k, int32_t v) { return {k, OBJ_TYPE_INTEGER, v}; }
inline object_field_spec obj_field_long(const char *k, int64_t v) { return {k, OBJ_TYPE_LONG, v}; }
inline object_field_spec obj_field_double(const char *k, double v) { return {k, OBJ_TYPE_DOUBLE, 0, v}; }
inline object_field_spec obj_field_timestamp(const char *k, time_t v) {
  return {k, OBJ_TYPE_TIMESTAMP, static_cast<int64_t>(v)};
}
inline object_field_spec obj_field_string(const char *k, const char *v) { return {k, OBJ_TYPE_STRING, 0, 0.0, v}; }
inline object_field_spec obj_field_blob(const char *k, const uint8_t *v, uint32_t len) {
  return {k, OBJ_TYPE_BLOB, 0, 0.0, v, len};
}
inline object_field_spec obj_field_map(const char *k, object_t *v) { return {k, OBJ_TYPE_MAP, 0, 0.0, v}; }
inline object_field_spec obj_field_array(const char *k, object_t *v) { return {k, OBJ_TYPE_ARRAY, 0, 0.0, v}; }

// Construction: NULL when the allocation fails or an argument is unusable.
object_t *object_new_null();
object_t *object_new_boolean(int v);
object_t *object_new_integer(int32_t v);
object_t *object_new_long(int64_t v);
object_t *object_new_double(double v);
object_t *object_new_timestamp(time_t v);
object_t *object_new_string(const char *v);
object_t *object_new_string_len(const char *v, uint16_t len);
object_t *object_new_blob(const uint8_t *v, uint32_t len);
object_t *object_new_map();
object_t *object_new_array();
object_t *object_new_map_builder(int flags, std::initializer_list<object_field_spec> fields);

// Reference counting.
object_t *object_get_ref(object_t *obj);
int object_destroy(object_t *obj);
object_t *object_copy(object_t *obj, int deep);

// Type and value access: the value when `obj` is of exactly that type, else 0 or NULL.
int object_get_type(const object_t *obj);
int object_is_type(const object_t *obj, int type);
int object_get_boolean(const object_t *obj);
int32_t object_get_integer(const object_t *obj);
int64_t object_get_long(const object_t *obj);
double object_get_double(const object_t *obj);
time_t object_get_timestamp(const object_t *obj);
const char *object_get_string(const object_t *obj);
uint16_t object_get_string_len(const object_t *obj);
const uint8_t *object_get_blob(const object_t *obj);
uint32_t object_get_blob_len(const object_t *obj);

// Maps: keys compared exactly.
int object_map_add(object_t *map, const char *key, object_t *v);
int object_map_add_string(object_t *map, const char *key, const char *text);
object_t *object_map_get(const object_t *map, const char *key);
int object_map_destroy(object_t *map, const char *key);
int object_map_next(const object_t *map, object_entry_t *entry, void **ctx);

// Arrays.
uint16_t object_array_size(const object_t *arr);
int object_array_add(object_t *arr, object_t *v);
int object_array_put(object_t *arr, uint16_t idx, object_t *v);
object_t *object_array_get(const object_t *arr, uint16_t idx);

// Binary form. With `buf` NULL, object_serialize only measures into *len;
// otherwise *len is the capacity on entry and the bytes written on return.
int object_serialize(const object_t *obj, uint8_t *buf, uint32_t *len);
// Decodes one value from the *len bytes at buf; *len becomes the bytes consumed.
int object_deserialize(object_t **obj, const uint8_t *buf, uint32_t *len);
