// UTF-8 to and from UCS-2, and the 16-bit string routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/util/utf8.h"
#include "app/util/wstring.h"

namespace {

using wtext = std::vector<xwchar_t>;

const xwchar_t *w(const char16_t *s) { return reinterpret_cast<const xwchar_t *>(s); }

std::string hex(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15], out += ' ';
  return out;
}

TEST(Utf8, EncodesEachLengthAndNeedsRoomForTheNul) {
  struct Case {
    uint32_t code;
    std::string bytes;  // empty: -1 even with room to spare
  };
  const Case cases[] = {
      {0x41, "\x41"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000, ""},
  };
  for (const Case &c : cases) {
    char out[9];
    std::fill(std::begin(out), std::end(out), '\xEE');
    uint16_t exact = static_cast<uint16_t>(c.bytes.size() + 1);
    if (c.bytes.empty()) {
      EXPECT_EQ(utf8_from_codepoint(c.code, out, sizeof out), -1);
      continue;
    }
    ASSERT_EQ(utf8_from_codepoint(c.code, out, exact), 0) << std::hex << c.code;
    EXPECT_EQ(hex(std::string(out, exact)), hex(c.bytes + '\0'));
    EXPECT_EQ(out[exact], '\xEE');
    std::fill(std::begin(out), std::end(out), '\xEE');
    EXPECT_EQ(utf8_from_codepoint(c.code, out, static_cast<uint16_t>(exact - 1)), -1);
    EXPECT_EQ(out[0], '\xEE');
  }
}

struct DecodeCase {
  std::string bytes;
  wtext text;
};

const DecodeCase decode_cases[] = {
    {"AB", {'A', 'B'}},
    {"\xC3\xA9", {0xE9}},
    {"\xE2\x82\xAC", {0x20AC}},
    {"\xE0\xA0\x80\xEF\xBF\xBF", {0x800, 0xFFFF}},
    {"\xED\xA0\x80", {0xD800}},  // a lone surrogate is just a code unit
    // A bad lead is one '?' and the byte that broke it is read next.
    {"\xC3\x41", {'?', 'A'}},
    {"\xE2\x41", {'?', 'A'}},
    {"\xE2\x82\x41", {'?', 'A'}},
    {"\xF0\x9F\x41", {'?', 'A'}},
    {"\xC3\xC3\xA9", {'?', 0xE9}},
    // Forms the decoder does not take whole.
    {"\xF0\x9F\x98\x80", {'?'}},
    {"\xF0\x9F\x98\x80\x80", {'?', '?'}},
    {"\x80\xBF", {'?', '?'}},
    {"\xC0\x80", {'?'}},
    {"\xC1\xBF", {'?'}},
    {"\xE0\x9F\xBF", {'?'}},
    {"\xF8\x88\x80\x80\x80", {'?', '?', '?', '?', '?'}},
    {"\xFF" "A", {'?', 'A'}},
    // Cut off by the end of the input.
    {"A\xC3", {'A', '?'}},
    {"\xE2\x82", {'?'}},
    {"\xF0\x9F\x98", {'?'}},
    {"", {}},
};

TEST(Utf8, DecodesStringsTurningEachMalformedRunIntoOneQuestionMark) {
  for (const DecodeCase &c : decode_cases) {
    // Input and output sized exactly, so the sanitizer sees any stray access.
    std::vector<char> in(c.bytes.begin(), c.bytes.end());
    wtext out(c.text.size() + 1);
    uint16_t n = static_cast<uint16_t>(in.size());
    ASSERT_EQ(utf8_to_ucs2(in.data() ? in.data() : "", n, out.data(), static_cast<uint16_t>(out.size())), 0)
        << hex(c.bytes);
    EXPECT_EQ(wtext(out.begin(), out.end() - 1), c.text) << hex(c.bytes);
    EXPECT_EQ(out.back(), 0);
    EXPECT_EQ(utf8_get_ucs2_len(c.bytes.c_str(), n), c.text.size()) << hex(c.bytes);
    wtext z(c.text.size() + 1);
    EXPECT_EQ(utf8_to_ucs2z(c.bytes.c_str(), z.data(), static_cast<uint16_t>(z.size())), 0);
    EXPECT_EQ(z, out);
  }
}

TEST(Utf8, OneCharacterAtATimeWaitsForTheRestOfAStart) {
  struct Case {
    std::string bytes;
    int result;
    xwchar_t code;
    uint16_t used;
  };
  const Case cases[] = {
      {"", -1, 0, 0},
      {"\xC3", -1, 0, 0},
      {"\xE2\x82", -1, 0, 0},
      {"\xF0\x9F\x98", -1, 0, 0},
      {"\xC3\xA9", 0, 0xE9, 2},
      {"\xC3\x41", 0, '?', 1},
      {"\xE2\x41", 0, '?', 1},
      {"\xF0\x9F\x98\x80", 0, '?', 4},
      {"\x80", 0, '?', 1},
      {"\xF8", 0, '?', 1},
      {"A\xC3", 0, 'A', 1},
  };
  for (const Case &c : cases) {
    std::vector<char> in(c.bytes.begin(), c.bytes.end());
    xwchar_t code = 0;
    uint16_t used = 0;
    EXPECT_EQ(utf8_to_codepoint(in.data() ? in.data() : "", static_cast<uint16_t>(in.size()), &code, &used), c.result)
        << hex(c.bytes);
    EXPECT_EQ(code, c.code) << hex(c.bytes);
    EXPECT_EQ(used, c.used) << hex(c.bytes);
  }
  // Stops at len: a byte beyond it does not complete the sequence.
  xwchar_t code;
  EXPECT_EQ(utf8_to_codepoint("\xC3\xA9", 1, &code), -1);
}

TEST(Utf8, DecodingStopsAtTheOutputBoundWithATerminatedPrefix) {
  struct Case {
    const char *in;
    uint16_t max;
    int result;
    wtext out;  // the written elements, 0 included
  };
  const Case cases[] = {
      {"ABC", 4, 0, {'A', 'B', 'C', 0}},
      {"ABC", 3, -1, {'A', 'B', 0}},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, -1, {0x20AC, 0}},
      {"", 1, 0, {0}},
      {"A", 1, -1, {0}},
  };
  for (const Case &c : cases) {
    wtext out(c.max + 1, 0xEEEE);
    EXPECT_EQ(utf8_to_ucs2z(c.in, out.data(), c.max), c.result) << c.in;
    EXPECT_EQ(wtext(out.begin(), out.begin() + static_cast<long>(c.out.size())), c.out) << c.in;
    EXPECT_EQ(out[c.max], 0xEEEE);
  }
  xwchar_t out[2] = {0xEEEE, 0xEEEE};
  EXPECT_EQ(utf8_to_ucs2z("A", out, 0), -1);
  EXPECT_EQ(utf8_to_ucs2z(nullptr, out, 2), -1);
  EXPECT_EQ(utf8_to_ucs2z("A", nullptr, 2), -1);
  EXPECT_EQ(out[0], 0xEEEE);
  // At most n bytes, and a NUL inside them ends the text.
  EXPECT_EQ(utf8_to_ucs2("AB\0C", 4, out, 2), -1);
  EXPECT_EQ(utf8_to_ucs2("AB\0C", 1, out, 2), 0);
  EXPECT_EQ(out[0], 'A');
  EXPECT_EQ(utf8_get_ucs2_len("AB\0C", 4), 2);
}

TEST(Utf8, EncodingEndsBeforeACharacterThatWouldNotFit) {
  struct Case {
    std::u16string in;
    uint16_t max;
    int result;
    std::string out;  // NUL included
  };
  const Case cases[] = {
      {u"A\u20AC", 5, 0, std::string("A\xE2\x82\xAC", 4) + '\0'},
      {u"A\u20AC", 4, -1, std::string("A\0", 2)},
      {u"\u00E9\u00E9", 4, -1, std::string("\xC3\xA9\0", 3)},
      {u"", 1, 0, std::string("\0", 1)},
      {u"A", 1, -1, std::string("\0", 1)},
  };
  for (const Case &c : cases) {
    std::string out(c.max + 1, '\xEE');
    EXPECT_EQ(utf8_from_ucs2z(w(c.in.c_str()), out.data(), c.max), c.result);
    EXPECT_EQ(hex(out.substr(0, c.out.size())), hex(c.out));
    EXPECT_EQ(out[c.max], '\xEE');
  }
  char out[8];
  EXPECT_EQ(utf8_from_ucs2(w(u"ABC"), 2, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "AB");
  EXPECT_EQ(utf8_from_ucs2(w(u"A\0B"), 3, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), "A");
  EXPECT_EQ(utf8_from_ucs2z(nullptr, out, sizeof out), -1);
  EXPECT_EQ(utf8_from_ucs2z(w(u"A"), out, 0), -1);
  std::memcpy(out, "XY", 3);
  EXPECT_EQ(utf8_from_ucs2_len(nullptr, 1, out, sizeof out), 0u);
  EXPECT_EQ(utf8_from_ucs2_len(w(u"A"), 1, out, 0), 0u);
  EXPECT_EQ(std::string(out), "XY") << "nothing written";
}

// Random bytes, weighted towards leads and continuations, must decode within
// their bounds, size their way back through utf8_get_len and round-trip.
TEST(Utf8, RandomBytesStayInBoundsBothWays) {
  std::mt19937 rng(20240611);
  const uint8_t ranges[][2] = {{0x01, 0x7F}, {0x80, 0xBF}, {0xC0, 0xDF}, {0xE0, 0xEF}, {0xF0, 0xF7}, {0xF8, 0xFF}};
  for (int round = 0; round < 20000; ++round) {
    std::vector<char> in(1 + rng() % 16);
    for (char &c : in) {
      const uint8_t *r = ranges[rng() % 6];
      c = static_cast<char>(r[0] + rng() % (r[1] - r[0] + 1u));
    }
    if (rng() % 8 == 0) in[rng() % in.size()] = 0;
    uint16_t n = static_cast<uint16_t>(in.size());
    uint16_t chars = utf8_get_ucs2_len(in.data(), n);

    // Too small an output cuts the text short, never overruns.
    wtext small(1 + rng() % 4);
    int cut = utf8_to_ucs2(in.data(), n, small.data(), static_cast<uint16_t>(small.size()));
    ASSERT_EQ(cut, chars > small.size() - 1 ? -1 : 0);

    wtext text(chars + 1u);
    ASSERT_EQ(utf8_to_ucs2(in.data(), n, text.data(), static_cast<uint16_t>(text.size())), 0);
    ASSERT_EQ(xwcslen(text.data()), chars);

    std::vector<char> utf8(utf8_get_len(text.data(), chars) + 1u);
    ASSERT_EQ(utf8_from_ucs2(text.data(), chars, utf8.data(), static_cast<uint16_t>(utf8.size())), 0);
    std::vector<char> tight(std::string(utf8.data()).size() + 1);
    ASSERT_EQ(utf8_from_ucs2z(text.data(), tight.data(), static_cast<uint16_t>(tight.size())), 0);
    if (tight.size() > 1) {
      ASSERT_EQ(utf8_from_ucs2z(text.data(), tight.data(), static_cast<uint16_t>(tight.size() - 1)), -1);
    }

    wtext again(chars + 1u);
    ASSERT_EQ(utf8_to_ucs2z(utf8.data(), again.data(), static_cast<uint16_t>(again.size())), 0);
    ASSERT_EQ(again, text);
  }
}

// Whole texts convert as the one-character routines would, one call a
// character: the same output, bytes past it untouched, the same result.
std::string encode_each(const wtext &in, uint16_t max, int *result) {
  std::string out(max + 4u, 'Z');
  size_t at = 0;
  *result = 0;
  for (size_t i = 0; i < in.size() && in[i]; ++i) {
    if (utf8_from_codepoint(in[i], out.data() + at, static_cast<uint16_t>(max - at)) != 0) {
      *result = -1;
      break;
    }
    at += std::string(out.data() + at).size();
  }
  out[at] = 0;
  return out;
}

wtext decode_each(const std::vector<char> &in, uint16_t max, int *result) {
  wtext out(max + 4u, 0x5A5A);
  size_t len = 0;
  while (len < in.size() && in[len]) ++len;
  uint16_t k = 0;
  *result = 0;
  for (size_t i = 0; i < len;) {
    xwchar_t c = 0;
    uint16_t used = 0;
    if (utf8_to_codepoint(in.data() + i, static_cast<uint16_t>(std::min<size_t>(len - i, 4)), &c, &used) < 0) {
      c = '?';
      used = static_cast<uint16_t>(len - i);
    }
    i += used;
    if (k == max - 1) {
      *result = -1;
      break;
    }
    out[k++] = c;
  }
  out[k] = 0;
  return out;
}

TEST(Utf8, TextsConvertAsTheirCharactersOneByOne) {
  std::mt19937 rng(31337);
  const xwchar_t units[] = {'a', ' ', 0x7E, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFF, 0};
  const uint8_t ranges[][2] = {{0x01, 0x7F}, {0x01, 0x7F}, {0x80, 0xBF}, {0xC0, 0xDF}, {0xE0, 0xEF}, {0xF0, 0xFF}};
  for (int round = 0; round < 5000; ++round) {
    wtext text(rng() % 24);
    for (xwchar_t &c : text) c = units[rng() % std::size(units)];
    text.push_back(0);
    const auto max = static_cast<uint16_t>(1 + rng() % 40);
    int want_result = 0;
    const std::string want = encode_each(text, max, &want_result);
    std::string got(max + 4u, 'Z');
    ASSERT_EQ(utf8_from_ucs2z(text.data(), got.data(), max), want_result);
    ASSERT_EQ(got, want);
    // The length given is the text's own, cut or not.
    std::string measured(max + 4u, 'Z');
    ASSERT_EQ(utf8_from_ucs2_len(text.data(), static_cast<uint16_t>(text.size()), measured.data(), max),
              std::string(want.c_str()).size());
    ASSERT_EQ(measured, want);

    std::vector<char> bytes(rng() % 24);
    for (char &c : bytes) {
      const uint8_t *r = ranges[rng() % std::size(ranges)];
      c = static_cast<char>(r[0] + rng() % (r[1] - r[0] + 1u));
    }
    bytes.push_back(0);
    const wtext decoded = decode_each(bytes, max, &want_result);
    wtext out(max + 4u, 0x5A5A);
    ASSERT_EQ(utf8_to_ucs2z(bytes.data(), out.data(), max), want_result);
    ASSERT_EQ(out, decoded);
    if (want_result == 0) {
      ASSERT_EQ(utf8_get_ucs2_len(bytes.data(), static_cast<uint16_t>(bytes.size())), xwcslen(decoded.data()));
    }
  }
}

TEST(Xwcs, CompareAsUnsigned16BitUnits) {
  struct Case {
    const char16_t *a;
    const char16_t *b;
    int result;
  };
  const Case cases[] = {
      {u"abc", u"abc", 0},  {u"abd", u"abc", 1},     {u"abc", u"abd", -1}, {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},   {u"\uFFFF", u"A", 1},    {u"A", u"\u8000", -1}, {u"", u"", 0},
      {nullptr, u"", 0},    {u"A", nullptr, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(xwcscmp(c.a ? w(c.a) : nullptr, c.b ? w(c.b) : nullptr), c.result);
  }
}

TEST(Xwcs, BoundedCopyAlwaysEndsWithinItsBound) {
  struct Case {
    uint16_t n;
    wtext dest;  // all six units afterwards
  };
  const xwchar_t E = 0xEEEE;
  const Case cases[] = {
      {0, {E, E, E, E, E, E}},
      {1, {0, E, E, E, E, E}},
      {3, {'A', 'B', 0, E, E, E}},
      {4, {'A', 'B', 'C', 0, E, E}},
      {6, {'A', 'B', 'C', 0, E, E}},
  };
  for (const Case &c : cases) {
    wtext dest(6, E);
    EXPECT_EQ(xwcsncpy(dest.data(), w(u"ABC"), c.n), dest.data());
    EXPECT_EQ(dest, c.dest) << c.n;
  }
}

TEST(Xwcs, CopyAppendAndLength) {
  xwchar_t dest[8] = {0xEEEE};
  EXPECT_EQ(xwcscpy(dest, w(u"ab")), dest);
  EXPECT_EQ(xwcscat(dest, w(u"\u20ACd")), dest);
  EXPECT_EQ(xwcscmp(dest, w(u"ab\u20ACd")), 0);
  EXPECT_EQ(xwcslen(dest), 4);
  EXPECT_EQ(xwcslen(nullptr), 0);
  xwcscpy(dest, nullptr);
  xwcscat(dest, nullptr);
  xwcsncpy(dest, nullptr, 8);
  EXPECT_EQ(xwcslen(dest), 4);
  EXPECT_EQ(xwcscpy(nullptr, w(u"x")), nullptr);
}

}  // namespace
