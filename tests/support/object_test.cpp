// The dynamic value: its binary form byte for byte, decoding of hostile
// input, maps, arrays, reference counts and the map builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/object.h"

namespace {

struct Release {
  void operator()(object_t *obj) const { object_destroy(obj); }
};
using Value = std::unique_ptr<object_t, Release>;
using Bytes = std::vector<uint8_t>;

Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
    ++i;
  }
  return out;
}

std::string to_hex(const Bytes &bytes) {
  std::string out;
  char b[4];
  for (uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", c);
    out += b;
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(const Bytes &b, size_t n) {
  Bytes out;
  out.reserve(b.size() * n);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Measures, then encodes into a buffer of exactly the measured size.
Bytes encode(const object_t *obj) {
  uint32_t measured = 0;
  EXPECT_EQ(object_serialize(obj, nullptr, &measured), 0);
  Bytes out(measured);
  uint32_t len = measured;
  EXPECT_EQ(object_serialize(obj, out.data(), &len), 0);
  EXPECT_EQ(len, measured);
  return out;
}

// The decoded value, or NULL; `consumed` gets the bytes it took.
Value decode(const Bytes &bytes, uint32_t *consumed = nullptr) {
  object_t *obj = reinterpret_cast<object_t *>(1);  // must be overwritten either way
  uint32_t len = static_cast<uint32_t>(bytes.size());
  int rc = object_deserialize(&obj, bytes.data(), &len);
  if (consumed) *consumed = rc == 0 ? len : 0;
  if (rc != 0) {
    EXPECT_EQ(obj, nullptr);
    return Value();
  }
  EXPECT_NE(obj, nullptr);
  return Value(obj);
}

std::string keys(const object_t *map) {
  std::string out;
  object_entry_t e;
  void *ctx = nullptr;
  // Bounded, so that a walk that never ends shows as a wrong answer.
  for (int i = 0; i < 1000 && object_map_next(map, &e, &ctx) == 0; ++i)
    out += std::string(out.empty() ? "" : ",") + e.k;
  return out;
}

object_t *int_map(std::initializer_list<std::pair<const char *, int32_t>> fields) {
  object_t *m = object_new_map();
  for (auto &[k, v] : fields) object_map_add(m, k, object_new_integer(v));
  return m;
}

object_t *nested_arrays(int depth) {
  object_t *outer = object_new_array();
  object_t *inner = outer;
  for (int i = 1; i < depth; ++i) {
    object_t *a = object_new_array();
    object_array_add(inner, a);
    inner = a;
  }
  return outer;
}

const uint8_t blob_bytes[] = {0x00, 0x01, 0x02, 0xFF};

// One value of every type, nested, with a NULL array slot and an empty key.
Value composite() {
  Value m(object_new_map());
  object_map_add(m.get(), "null", object_new_null());
  object_map_add(m.get(), "yes", object_new_boolean(1));
  object_map_add(m.get(), "no", object_new_boolean(0));
  object_map_add(m.get(), "int", object_new_integer(std::numeric_limits<int32_t>::min()));
  object_map_add(m.get(), "long", object_new_long(-0x7EDCBA9876543210));
  object_map_add(m.get(), "pi", object_new_double(3.141592653589793));
  object_map_add(m.get(), "when", object_new_timestamp(1700000000));
  object_map_add(m.get(), "text", object_new_string_len("a\0b", 3));
  object_map_add(m.get(), "blob", object_new_blob(blob_bytes, sizeof blob_bytes));
  object_map_add(m.get(), "none", object_new_blob(blob_bytes, 0));
  object_t *list = object_new_array();
  object_array_add(list, object_new_integer(7));
  object_array_put(list, 2, int_map({{"deep", -1}}));
  object_map_add(m.get(), "list", list);
  object_map_add(m.get(), "", object_new_long(1));
  return m;
}

// ---- the binary form

struct KnownForm {
  const char *what;
  object_t *(*make)();
  const char *bytes;
};

const KnownForm known_forms[] = {
    {"map id=5", [] { return int_map({{"id", 5}}); }, "6D 6B 00 03 69 64 00 69 00 00 00 05 78"},
    {"empty map", object_new_map, "6D 78"},
    {"long", [] { return object_new_long(0x0102030405060708); }, "6C 01 02 03 04 05 06 07 08"},
    {"double 1.0", [] { return object_new_double(1.0); }, "64 3F F0 00 00 00 00 00 00"},
    {"double -0.0", [] { return object_new_double(-0.0); }, "64 80 00 00 00 00 00 00 00"},
    {"integer -2", [] { return object_new_integer(-2); }, "69 FF FF FF FE"},
    {"timestamp", [] { return object_new_timestamp(1700000000); }, "63 65 53 F1 00"},
    {"timestamp before 1970", [] { return object_new_timestamp(-1); }, "63 FF FF FF FF"},
    {"null", object_new_null, "6E"},
    {"true", [] { return object_new_boolean(7); }, "74"},
    {"false", [] { return object_new_boolean(0); }, "66"},
    {"string", [] { return object_new_string("ab"); }, "73 00 02 61 62"},
    {"empty string", [] { return object_new_string(""); }, "73 00 00"},
    {"blob", [] { return object_new_blob(blob_bytes + 2, 2); }, "62 00 00 00 02 02 FF"},
    {"array",
     [] {
       object_t *a = object_new_array();
       object_array_add(a, object_new_integer(1));
       object_array_add(a, object_new_string("x"));
       return a;
     },
     "61 69 00 00 00 01 73 00 01 78 78"},
};

TEST(ObjectWire, KnownFormsBothWays) {
  for (const KnownForm &k : known_forms) {
    SCOPED_TRACE(k.what);
    Value v(k.make());
    ASSERT_NE(v, nullptr);
    Bytes bytes = hex(k.bytes);
    EXPECT_EQ(to_hex(encode(v.get())), to_hex(bytes));

    // One value is decoded and what follows it is left alone.
    uint32_t consumed = 0;
    Value back = decode(bytes + hex("6E 6E"), &consumed);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(object_get_type(back.get()), object_get_type(v.get()));
    EXPECT_EQ(to_hex(encode(back.get())), to_hex(bytes));
  }
}

TEST(ObjectWire, DecodedNumbersKeepTheirValues) {
  EXPECT_EQ(object_get_long(decode(hex("6C 01 02 03 04 05 06 07 08")).get()), 0x0102030405060708);
  EXPECT_EQ(object_get_double(decode(hex("64 3F F0 00 00 00 00 00 00")).get()), 1.0);
  EXPECT_TRUE(std::signbit(object_get_double(decode(hex("64 80 00 00 00 00 00 00 00")).get())));
  EXPECT_EQ(object_get_integer(decode(hex("69 80 00 00 00")).get()), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(object_get_timestamp(decode(hex("63 80 00 00 00")).get()), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(object_get_integer(object_map_get(decode(hex(known_forms[0].bytes)).get(), "id")), 5);
}

TEST(ObjectWire, MeasureMatchesEncodeAndEveryShortBufferFails) {
  Value v = composite();
  uint32_t measured = 0;
  ASSERT_EQ(object_serialize(v.get(), nullptr, &measured), 0);
  ASSERT_GT(measured, 60u);

  Bytes buf(measured + 3, 0xEE);
  for (uint32_t cap = 0; cap < measured; ++cap) {
    uint32_t len = cap;
    EXPECT_EQ(object_serialize(v.get(), buf.data(), &len), -1) << "capacity " << cap;
  }
  for (uint32_t cap : {measured, measured + 3}) {
    uint32_t len = cap;
    ASSERT_EQ(object_serialize(v.get(), buf.data(), &len), 0);
    EXPECT_EQ(len, measured);
  }
  EXPECT_EQ(buf[measured], 0xEE);  // nothing written past the encoding

  uint32_t len = 0;
  EXPECT_EQ(object_serialize(nullptr, buf.data(), &len), -1);
  EXPECT_EQ(object_serialize(v.get(), buf.data(), nullptr), -1);
}

TEST(ObjectWire, NestedValueOfEveryTypeRoundTrips) {
  Value v = composite();
  Bytes bytes = encode(v.get());
  uint32_t consumed = 0;
  Value back = decode(bytes, &consumed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(to_hex(encode(back.get())), to_hex(bytes));

  const object_t *m = back.get();
  EXPECT_EQ(keys(m), "null,yes,no,int,long,pi,when,text,blob,none,list,");  // the empty key last
  EXPECT_EQ(object_map_get(m, "null"), object_new_null());
  EXPECT_EQ(object_map_get(m, "yes"), object_new_boolean(1));
  EXPECT_EQ(object_map_get(m, "no"), object_new_boolean(0));
  EXPECT_EQ(object_get_integer(object_map_get(m, "int")), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(object_get_long(object_map_get(m, "long")), -0x7EDCBA9876543210);
  EXPECT_EQ(object_get_double(object_map_get(m, "pi")), 3.141592653589793);
  EXPECT_EQ(object_get_timestamp(object_map_get(m, "when")), 1700000000);
  const object_t *text = object_map_get(m, "text");
  ASSERT_EQ(object_get_string_len(text), 3);
  EXPECT_EQ(std::string(object_get_string(text), 4), std::string("a\0b\0", 4));
  const object_t *blob = object_map_get(m, "blob");
  ASSERT_EQ(object_get_blob_len(blob), sizeof blob_bytes);
  EXPECT_EQ(Bytes(object_get_blob(blob), object_get_blob(blob) + 4), Bytes(blob_bytes, blob_bytes + 4));
  EXPECT_TRUE(object_is_type(object_map_get(m, "none"), OBJ_TYPE_BLOB));
  EXPECT_EQ(object_get_blob_len(object_map_get(m, "none")), 0u);
  EXPECT_EQ(object_get_long(object_map_get(m, "")), 1);

  // The NULL slot comes back as the shared null.
  const object_t *list = object_map_get(m, "list");
  ASSERT_EQ(object_array_size(list), 3);
  EXPECT_EQ(object_get_integer(object_array_get(list, 0)), 7);
  EXPECT_EQ(object_array_get(list, 1), object_new_null());
  EXPECT_EQ(object_get_integer(object_map_get(object_array_get(list, 2), "deep")), -1);
}

TEST(ObjectWire, TimestampsOutsideThirtyTwoBitsAreRefusedNotWrapped) {
  struct Case {
    time_t t;
    bool fits;
  };
  const Case cases[] = {
      {INT32_MAX, true},
      {INT32_MIN, true},
      {time_t{INT32_MAX} + 1, false},
      {time_t{INT32_MIN} - 1, false},
      {std::numeric_limits<time_t>::max(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<long long>(c.t));
    Value ts(object_new_timestamp(c.t));
    EXPECT_EQ(object_get_timestamp(ts.get()), c.t);
    uint32_t len = 0;
    ASSERT_EQ(object_serialize(ts.get(), nullptr, &len), 0);  // the size is known either way
    EXPECT_EQ(len, 5u);
    uint8_t buf[5];
    EXPECT_EQ(object_serialize(ts.get(), buf, &len), c.fits ? 0 : -1);

    // Inside a container the whole encoding fails.
    Value list(object_new_array());
    object_array_add(list.get(), object_get_ref(ts.get()));
    uint8_t big[16];
    len = sizeof big;
    EXPECT_EQ(object_serialize(list.get(), big, &len), c.fits ? 0 : -1);
  }
}

TEST(ObjectWire, LongestStringAndKey) {
  std::string text(OBJECT_MAX_TEXT, 'q');
  Value s(object_new_string(text.c_str()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(object_get_string_len(s.get()), OBJECT_MAX_TEXT);
  Bytes bytes = encode(s.get());
  ASSERT_EQ(bytes.size(), 3 + text.size());
  EXPECT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 3)), "73 FF FF");
  EXPECT_EQ(object_get_string(decode(bytes).get()), text);

  // One more byte does not fit the 16-bit length: refused, never cut.
  EXPECT_EQ(object_new_string((text + "q").c_str()), nullptr);

  // A key's length field counts its NUL as well.
  std::string key(OBJECT_MAX_TEXT - 1, 'k');
  Value m(object_new_map());
  ASSERT_EQ(object_map_add(m.get(), key.c_str(), object_new_integer(1)), 0);
  bytes = encode(m.get());
  EXPECT_EQ(to_hex(Bytes(bytes.begin(), bytes.begin() + 4)), "6D 6B FF FF");
  EXPECT_EQ(object_get_integer(object_map_get(decode(bytes).get(), key.c_str())), 1);

  object_t *v = object_new_integer(2);
  EXPECT_EQ(object_map_add(m.get(), (key + "k").c_str(), v), -1);
  object_destroy(v);  // a refused value stays the caller's
  EXPECT_EQ(object_map_add_string(m.get(), (key + "k").c_str(), "text"), -1);
  EXPECT_EQ(keys(m.get()), key);
}

// ---- decoding input from outside

TEST(ObjectDecode, MalformedInputFailsWithNothingLeftBehind) {
  struct Case {
    const char *what;
    const char *bytes;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"unknown token", "7A"},
      {"end token alone", "78"},
      {"map key alone", "6B 00 01 00"},
      {"integer cut", "69 00 00 00"},
      {"long cut", "6C 00 00 00 00 00 00 00"},
      {"double cut", "64 3F F0"},
      {"timestamp cut", "63 00"},
      {"string length cut", "73 00"},
      {"string past the end", "73 00 05 61 62"},
      {"blob past the end", "62 FF FF FF FF 00"},
      {"map not closed", "6D"},
      {"map with a field not closed", "6D 6B 00 02 61 00 73 00 01 7A"},
      {"map entry without k", "6D 69 00 00 00 01 78"},
      {"map entry without k after a field", "6D 6B 00 02 61 00 6E 6E 78"},
      {"key length 0", "6D 6B 00 00 6E 78"},
      {"key not ending in NUL", "6D 6B 00 02 61 62 6E 78"},
      {"key past the end", "6D 6B 00 05 61 00"},
      {"key without a value", "6D 6B 00 02 61 00 78"},
      {"array not closed", "61 69 00 00 00 01 73 00 01 61"},
      {"inner array not closed", "61 61 73 00 01 7A 78"},
      {"bad value in an array", "61 6D 78 7A 78"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(hex(c.bytes)), nullptr);
  }

  object_t *obj = nullptr;
  uint32_t len = 1;
  const uint8_t n = OBJ_TOK_NULL;
  EXPECT_EQ(object_deserialize(nullptr, &n, &len), -1);
  EXPECT_EQ(object_deserialize(&obj, nullptr, &len), -1);
  EXPECT_EQ(object_deserialize(&obj, &n, nullptr), -1);
}

TEST(ObjectDecode, KeyTextEndsAtItsFirstNul) {
  Value m = decode(hex("6D 6B 00 04 61 00 62 00 6E 78"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(keys(m.get()), "a");
  EXPECT_EQ(to_hex(encode(m.get())), "6D 6B 00 02 61 00 6E 78");
}

TEST(ObjectDecode, NestingIsCappedAtItsLimit) {
  const Bytes key = hex("6B 00 02 61 00");
  auto arrays = [](size_t n) { return repeat(hex("61"), n) + repeat(hex("78"), n); };
  auto maps = [&](size_t n) { return repeat(hex("6D") + key, n) + hex("6E") + repeat(hex("78"), n); };
  auto mixed = [&](size_t pairs) {  // an array holding a map, `pairs` times
    return repeat(hex("61 6D") + key, pairs) + hex("6E") + repeat(hex("78 78"), pairs);
  };
  uint32_t consumed = 0;
  EXPECT_NE(decode(arrays(OBJECT_MAX_DEPTH), &consumed), nullptr);
  EXPECT_EQ(consumed, 2u * OBJECT_MAX_DEPTH);
  EXPECT_EQ(decode(arrays(OBJECT_MAX_DEPTH + 1)), nullptr);
  EXPECT_NE(decode(maps(OBJECT_MAX_DEPTH)), nullptr);
  EXPECT_EQ(decode(maps(OBJECT_MAX_DEPTH + 1)), nullptr);
  EXPECT_NE(decode(mixed(OBJECT_MAX_DEPTH / 2)), nullptr);
  EXPECT_EQ(decode(mixed(OBJECT_MAX_DEPTH / 2 + 1)), nullptr);
  // Far deeper than any stack would take: refused at the limit, not followed.
  EXPECT_EQ(decode(arrays(1000000)), nullptr);

  // What is too deep to read back is not written either.
  Value ok(nested_arrays(OBJECT_MAX_DEPTH));
  EXPECT_EQ(to_hex(encode(ok.get())), to_hex(arrays(OBJECT_MAX_DEPTH)));
  Value deep(nested_arrays(OBJECT_MAX_DEPTH + 1));
  uint32_t len = 0;
  EXPECT_EQ(object_serialize(deep.get(), nullptr, &len), -1);
}

TEST(ObjectDecode, ArraysHoldAtMost65535Slots) {
  Value a(object_new_array());
  ASSERT_EQ(object_array_put(a.get(), OBJECT_MAX_TEXT - 1, object_new_integer(1)), 0);
  EXPECT_EQ(object_array_add(a.get(), object_new_null()), -1);
  EXPECT_EQ(object_array_put(a.get(), 65535, object_new_null()), -1);
  EXPECT_EQ(object_array_size(a.get()), OBJECT_MAX_TEXT);

  // Decoding grows the table step by step, the slow way: the two sizes at the limit only.
  Bytes full = encode(a.get());
  ASSERT_EQ(full.size(), OBJECT_MAX_TEXT + 6);
  Value back = decode(full);
  EXPECT_EQ(object_array_size(back.get()), OBJECT_MAX_TEXT);
  EXPECT_EQ(object_get_integer(object_array_get(back.get(), OBJECT_MAX_TEXT - 1)), 1);
  EXPECT_EQ(decode(hex("61") + repeat(hex("6E"), OBJECT_MAX_TEXT + 1) + hex("78")), nullptr);
}

// Truncations and byte changes of a valid encoding, seeded: decoding must
// fail cleanly or give a value that encodes and reads back stably. The
// sanitizer build reports any crash, bad access or leak on the way.
TEST(ObjectDecode, SurvivesTruncationAndMutation) {
  const Bytes good = encode(composite().get());

  // The map's end token is its last byte: every shorter prefix is incomplete.
  for (size_t n = 0; n < good.size(); ++n)
    ASSERT_EQ(decode(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))), nullptr) << n;

  std::mt19937 rng(0x0B1EC7);
  const char tokens[] = "ntfildcsbmkax";
  int decoded = 0, refused = 0;
  for (int round = 0; round < 5000; ++round) {
    Bytes b = good;
    int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes && !b.empty(); ++i) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b[at] = static_cast<uint8_t>(tokens[rng() % (sizeof tokens - 1)]); break;
        case 2: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        default: b.resize(at); break;
      }
    }
    if (b.empty()) continue;
    uint32_t consumed = 0;
    Value v = decode(b, &consumed);
    if (!v) {
      ++refused;
      continue;
    }
    ++decoded;
    ASSERT_LE(consumed, b.size());
    Bytes once = encode(v.get());
    uint32_t again_consumed = 0;
    Value again = decode(once, &again_consumed);
    ASSERT_NE(again, nullptr) << to_hex(b);
    EXPECT_EQ(again_consumed, once.size());
    EXPECT_EQ(to_hex(encode(again.get())), to_hex(once));
  }
  EXPECT_GT(decoded, 100);
  EXPECT_GT(refused, 100);
}

// ---- maps

class ObjectMap : public ::testing::Test {
 protected:
  Value map{int_map({{"a", 1}, {"b", 2}, {"c", 3}})};
};

TEST_F(ObjectMap, ReplacingAKeyKeepsItsPlaceAndReleasesTheOldValue) {
  object_t *old = object_get_ref(object_map_get(map.get(), "b"));  // watch its count
  ASSERT_EQ(old->ref, 2);
  ASSERT_EQ(object_map_add(map.get(), "b", object_new_integer(20)), 0);
  EXPECT_EQ(old->ref, 1);
  object_destroy(old);

  EXPECT_EQ(keys(map.get()), "a,b,c");
  EXPECT_EQ(object_get_integer(object_map_get(map.get(), "b")), 20);
  EXPECT_EQ(to_hex(encode(map.get())),
            "6D 6B 00 02 61 00 69 00 00 00 01 6B 00 02 62 00 69 00 00 00 14 6B 00 02 63 00 69 00 00 00 03 78");
}

TEST_F(ObjectMap, KeysMatchExactly) {
  ASSERT_EQ(object_map_add_string(map.get(), "", "empty"), 0);
  EXPECT_STREQ(object_get_string(object_map_get(map.get(), "")), "empty");
  for (const char *miss : {"A", "bb", "a ", "d"}) EXPECT_EQ(object_map_get(map.get(), miss), nullptr) << miss;
  EXPECT_EQ(object_map_get(map.get(), nullptr), nullptr);
  EXPECT_EQ(keys(map.get()), "a,b,c,");
}

TEST_F(ObjectMap, RemovingFieldsKeepsTheRestInOrder) {
  EXPECT_EQ(object_map_destroy(map.get(), "b"), 0);
  EXPECT_EQ(object_map_destroy(map.get(), "b"), -1);
  EXPECT_EQ(keys(map.get()), "a,c");
  EXPECT_EQ(object_map_destroy(map.get(), "c"), 0);  // the tail
  ASSERT_EQ(object_map_add(map.get(), "d", object_new_integer(4)), 0);
  EXPECT_EQ(object_map_destroy(map.get(), "a"), 0);  // the head
  EXPECT_EQ(keys(map.get()), "d");
  EXPECT_EQ(to_hex(encode(map.get())), "6D 6B 00 02 64 00 69 00 00 00 04 78");
}

TEST_F(ObjectMap, IterationAllowsRemovingTheCurrentFieldAndStaysFinished) {
  object_entry_t e;
  void *ctx = nullptr;
  std::string seen;
  while (object_map_next(map.get(), &e, &ctx) == 0) {
    seen += e.k;
    seen += std::to_string(object_get_integer(e.v));
    object_map_destroy(map.get(), e.k);
  }
  EXPECT_EQ(seen, "a1b2c3");
  EXPECT_EQ(object_map_next(map.get(), &e, &ctx), -1);  // a finished walk does not start over
  EXPECT_EQ(keys(map.get()), "");
  EXPECT_EQ(to_hex(encode(map.get())), "6D 78");

  ctx = nullptr;
  EXPECT_EQ(object_map_next(map.get(), &e, &ctx), -1);
}

TEST_F(ObjectMap, RefusesWhatIsNotAMapOrHasNoKeyOrValue) {
  Value arr(object_new_array());
  object_t *v = object_new_integer(9);
  EXPECT_EQ(object_map_add(arr.get(), "x", v), -1);
  EXPECT_EQ(object_map_add(map.get(), nullptr, v), -1);
  EXPECT_EQ(object_map_add(map.get(), "x", nullptr), -1);
  object_destroy(v);
  EXPECT_EQ(object_map_add_string(map.get(), "x", nullptr), -1);
  EXPECT_EQ(object_map_add_string(arr.get(), "x", "t"), -1);
  EXPECT_EQ(object_map_get(arr.get(), "x"), nullptr);
  EXPECT_EQ(object_map_destroy(arr.get(), "x"), -1);
  object_entry_t e;
  void *ctx = nullptr;
  EXPECT_EQ(object_map_next(arr.get(), &e, &ctx), -1);
  EXPECT_EQ(keys(map.get()), "a,b,c");
}

// ---- arrays

TEST(ObjectArray, PutPastTheEndLeavesNullSlotsThatEncodeAsNull) {
  Value a(object_new_array());
  EXPECT_EQ(object_array_size(a.get()), 0);
  EXPECT_EQ(object_array_get(a.get(), 0), nullptr);
  ASSERT_EQ(object_array_put(a.get(), 10, object_new_integer(5)), 0);
  EXPECT_EQ(object_array_size(a.get()), 11);
  for (uint16_t i = 0; i < 10; ++i) EXPECT_EQ(object_array_get(a.get(), i), nullptr) << i;
  EXPECT_EQ(object_get_integer(object_array_get(a.get(), 10)), 5);
  EXPECT_EQ(object_array_get(a.get(), 11), nullptr);
  EXPECT_EQ(to_hex(encode(a.get())), to_hex(hex("61") + repeat(hex("6E"), 10) + hex("69 00 00 00 05 78")));

  // Adding appends after the last used slot, past the first table's 8 and 16.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(object_array_add(a.get(), object_new_integer(100 + i)), 0);
  EXPECT_EQ(object_array_size(a.get()), 17);
  EXPECT_EQ(object_get_integer(object_array_get(a.get(), 11)), 100);
  EXPECT_EQ(object_get_integer(object_array_get(a.get(), 16)), 105);
  ASSERT_EQ(object_array_put(a.get(), 17, object_new_integer(106)), 0);  // right at the end
  EXPECT_EQ(object_array_size(a.get()), 18);

  // Putting inside the used part keeps the size and releases what was there.
  object_t *old = object_get_ref(object_array_get(a.get(), 10));
  ASSERT_EQ(object_array_put(a.get(), 10, object_new_string("s")), 0);
  EXPECT_EQ(old->ref, 1);
  object_destroy(old);
  ASSERT_EQ(object_array_put(a.get(), 3, object_new_boolean(1)), 0);
  EXPECT_EQ(object_array_size(a.get()), 18);
  EXPECT_STREQ(object_get_string(object_array_get(a.get(), 10)), "s");
  EXPECT_EQ(object_get_boolean(object_array_get(a.get(), 3)), 1);
}

TEST(ObjectArray, RefusesWhatIsNotAnArrayOrNoValue) {
  Value m(object_new_map());
  Value a(object_new_array());
  object_t *v = object_new_integer(1);
  EXPECT_EQ(object_array_add(m.get(), v), -1);
  EXPECT_EQ(object_array_put(m.get(), 0, v), -1);
  EXPECT_EQ(object_array_add(nullptr, v), -1);
  object_destroy(v);
  EXPECT_EQ(object_array_add(a.get(), nullptr), -1);
  EXPECT_EQ(object_array_put(a.get(), 4, nullptr), -1);
  EXPECT_EQ(object_array_size(a.get()), 0);
  EXPECT_EQ(object_array_size(m.get()), 0);
  EXPECT_EQ(object_array_get(m.get(), 0), nullptr);
}

// ---- values, references and access

TEST(ObjectValue, SharedValuesAreOneEachAndOutliveDestroy) {
  object_t *null = object_new_null();
  object_t *yes = object_new_boolean(42);
  object_t *no = object_new_boolean(0);
  EXPECT_EQ(object_new_null(), null);
  EXPECT_EQ(object_new_boolean(1), yes);
  EXPECT_NE(yes, no);
  for (object_t *shared : {null, yes, no}) {
    EXPECT_EQ(object_get_ref(shared), shared);
    EXPECT_EQ(shared->ref, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(object_destroy(shared), 0);
    EXPECT_EQ(shared->ref, 0);
  }
  EXPECT_EQ(object_get_type(null), OBJ_TYPE_NULL);
  EXPECT_EQ(object_get_boolean(yes), 1);
  EXPECT_EQ(object_get_boolean(no), 0);
}

TEST(ObjectValue, CountedValuesLiveUntilTheLastReference) {
  object_t *s = object_new_string("kept");
  ASSERT_EQ(s->ref, 1);
  EXPECT_EQ(object_get_ref(s), s);
  EXPECT_EQ(s->ref, 2);
  object_destroy(s);
  EXPECT_STREQ(object_get_string(s), "kept");
  object_destroy(s);  // freed here: the sanitizer build sees a leak or double free otherwise

  EXPECT_EQ(object_get_ref(nullptr), nullptr);
  EXPECT_EQ(object_destroy(nullptr), 0);
  object_t stray{static_cast<object_type_t>(42), 1};
  EXPECT_EQ(object_destroy(&stray), 0);
  EXPECT_EQ(stray.ref, 1);
  uint32_t len = 7;
  uint8_t buf[4];
  EXPECT_EQ(object_serialize(&stray, buf, &len), 0);
  EXPECT_EQ(len, 0u);
}

TEST(ObjectValue, GettersGiveValuesOnlyForTheirOwnType) {
  Value i(object_new_integer(5));
  Value l(object_new_long(6));
  Value d(object_new_double(7.5));
  Value s(object_new_string("x"));
  Value b(object_new_blob(blob_bytes, 4));
  EXPECT_EQ(object_get_long(i.get()), 0);
  EXPECT_EQ(object_get_integer(l.get()), 0);
  EXPECT_EQ(object_get_double(i.get()), 0.0);
  EXPECT_EQ(object_get_timestamp(i.get()), 0);
  EXPECT_EQ(object_get_boolean(i.get()), 0);
  EXPECT_EQ(object_get_integer(d.get()), 0);
  EXPECT_EQ(object_get_string(b.get()), nullptr);
  EXPECT_EQ(object_get_string_len(b.get()), 0);
  EXPECT_EQ(object_get_blob(s.get()), nullptr);
  EXPECT_EQ(object_get_blob_len(s.get()), 0u);
  EXPECT_EQ(object_get_type(nullptr), -1);
  EXPECT_EQ(object_is_type(nullptr, OBJ_TYPE_NULL), 0);
  EXPECT_EQ(object_is_type(s.get(), OBJ_TYPE_STRING), 1);
  EXPECT_EQ(object_get_integer(nullptr), 0);
}

TEST(ObjectValue, TextsAndBlobsAreCopies) {
  char source[] = "abcdef";
  Value part(object_new_string_len(source, 3));
  Value whole(object_new_string(source));
  Value bytes(object_new_blob(reinterpret_cast<const uint8_t *>(source), 6));
  source[0] = source[1] = 'z';
  EXPECT_STREQ(object_get_string(part.get()), "abc");
  EXPECT_EQ(object_get_string_len(part.get()), 3);
  EXPECT_STREQ(object_get_string(whole.get()), "abcdef");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(object_get_blob(bytes.get())), 6), "abcdef");

  EXPECT_EQ(object_new_string(nullptr), nullptr);
  EXPECT_EQ(object_new_string_len(nullptr, 0), nullptr);
  EXPECT_EQ(object_new_blob(nullptr, 0), nullptr);
}

// ---- the map builder

TEST(ObjectBuilder, BuildsEveryTypeInOrderAndSharesContainers) {
  Value inner_map(int_map({{"n", 1}}));
  Value inner_list(object_new_array());
  Value built(object_new_map_builder(OBJ_BUILD_FLAGS_NONE,
                                     {obj_field_null("z"), obj_field_boolean("b", 3), obj_field_integer("i", -5),
                                      obj_field_long("l", 1LL << 40), obj_field_double("d", 0.25),
                                      obj_field_timestamp("t", 86400), obj_field_string("s", "txt"),
                                      obj_field_blob("o", blob_bytes, 2), obj_field_map("m", inner_map.get()),
                                      obj_field_array("a", inner_list.get()), obj_field_integer("i", 6)}));
  ASSERT_NE(built, nullptr);
  const object_t *m = built.get();
  EXPECT_EQ(keys(m), "z,b,i,l,d,t,s,o,m,a");  // a repeated key replaces in place
  EXPECT_EQ(object_map_get(m, "z"), object_new_null());
  EXPECT_EQ(object_map_get(m, "b"), object_new_boolean(1));
  EXPECT_EQ(object_get_integer(object_map_get(m, "i")), 6);
  EXPECT_EQ(object_get_long(object_map_get(m, "l")), 1LL << 40);
  EXPECT_EQ(object_get_double(object_map_get(m, "d")), 0.25);
  EXPECT_EQ(object_get_timestamp(object_map_get(m, "t")), 86400);
  EXPECT_STREQ(object_get_string(object_map_get(m, "s")), "txt");
  EXPECT_EQ(object_get_blob_len(object_map_get(m, "o")), 2u);
  EXPECT_EQ(object_map_get(m, "m"), inner_map.get());
  EXPECT_EQ(object_map_get(m, "a"), inner_list.get());
  EXPECT_EQ(inner_map->ref, 2);
  EXPECT_EQ(inner_list->ref, 2);
  built.reset();
  EXPECT_EQ(inner_map->ref, 1);
  EXPECT_EQ(inner_list->ref, 1);

  Value empty(object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {}));
  EXPECT_EQ(to_hex(encode(empty.get())), "6D 78");
}

TEST(ObjectBuilder, IgnoreDefaultLeavesOutZeroesAndNullPointers) {
  Value inner(object_new_map());
  Value built(object_new_map_builder(
      OBJ_BUILD_FLAGS_IGNORE_DEFAULT,
      {obj_field_boolean("b0", 0), obj_field_integer("i0", 0), obj_field_long("l0", 0),
       obj_field_double("d0", 0.0), obj_field_double("d-0", -0.0), obj_field_timestamp("t0", 0),
       obj_field_string("s0", nullptr), obj_field_blob("o0", nullptr, 5), obj_field_map("m0", nullptr),
       obj_field_array("a0", nullptr),
       // kept: a null asked for, and values that are set though small or empty
       obj_field_null("z"), obj_field_boolean("b", 1), obj_field_integer("i", -1), obj_field_long("l", 1),
       obj_field_double("d", 1e-300), obj_field_timestamp("t", -1), obj_field_string("s", ""),
       obj_field_blob("o", blob_bytes, 0), obj_field_map("m", inner.get())}));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(keys(built.get()), "z,b,i,l,d,t,s,o,m");
}

TEST(ObjectBuilder, AFieldThatCannotBeMadeFailsTheWholeMap) {
  Value inner(object_new_map());
  Value list(object_new_array());
  const std::string long_key(OBJECT_MAX_TEXT, 'k');
  struct Case {
    const char *what;
    int flags;
    object_field_spec bad;
  };
  const Case cases[] = {
      {"NULL string", OBJ_BUILD_FLAGS_NONE, obj_field_string("s", nullptr)},
      {"NULL blob", OBJ_BUILD_FLAGS_NONE, obj_field_blob("o", nullptr, 1)},
      {"NULL map", OBJ_BUILD_FLAGS_NONE, obj_field_map("m", nullptr)},
      {"NULL array", OBJ_BUILD_FLAGS_NONE, obj_field_array("a", nullptr)},
      {"array given as a map", OBJ_BUILD_FLAGS_NONE, obj_field_map("m", list.get())},
      {"map given as an array", OBJ_BUILD_FLAGS_IGNORE_DEFAULT, obj_field_array("a", inner.get())},
      {"type above 9", OBJ_BUILD_FLAGS_NONE, {"x", static_cast<object_type_t>(10), 1}},
      {"type above 9, flag set", OBJ_BUILD_FLAGS_IGNORE_DEFAULT, {"x", static_cast<object_type_t>(10)}},
      {"negative type", OBJ_BUILD_FLAGS_NONE, {"x", static_cast<object_type_t>(-1), 1}},
      {"NULL key", OBJ_BUILD_FLAGS_NONE, obj_field_integer(nullptr, 1)},
      {"key too long", OBJ_BUILD_FLAGS_NONE, obj_field_string(long_key.c_str(), "v")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The fields before the bad one are released with the partial map.
    EXPECT_EQ(object_new_map_builder(c.flags, {obj_field_map("first", inner.get()), obj_field_string("t", "x"),
                                               c.bad, obj_field_integer("after", 1)}),
              nullptr);
    EXPECT_EQ(inner->ref, 1);
    EXPECT_EQ(list->ref, 1);
  }
}

}  // namespace
