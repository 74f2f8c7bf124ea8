// The line matcher against the plain backtracking matcher it replaced, kept
// here as the reference: the same answers and captures for a table of cases
// and for random patterns and lines, and the same step count wherever the
// step cap can cut a match off.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/parser.h"
#include "common/in_process_engine.h"
#include "pattern_text.h"

namespace {

// The reference: every span of a '*' tried in full, failures remembered.
class Reference {
 public:
  // "result:captures", as parse() below gives for the engine.
  std::string parse(const std::string &list_text, const std::string &line_text, int index) {
    const std::vector<xwchar_t> list = wide(list_text);
    const std::vector<xwchar_t> text = wide(line_text);
    capped_ = false;
    counted_ = false;
    if (!getpattern(list.data(), index, pattern_, PARSER_PIECE_SIZE)) return "-1:";
    pattern_len_ = 0;
    while (pattern_[pattern_len_]) ++pattern_len_;
    line_ = text.data();
    line_len_ = static_cast<int>(line_text.size());
    if (line_len_ > PARSER_LINE_MAX) return "0:";
    const int tilde = scan_fields(0);
    if (tilde < 0 || count_ == 0) return "0:";
    // The engine matches no line against a pattern whose exclusion does not parse.
    counted_ = tilde == pattern_len_ || scan_fields(tilde + 1) == pattern_len_;
    scan_fields(0);
    if (!match_line()) return "0:";
    Field found[PARSER_MAX_FIELDS];
    Capture found_at[PARSER_MAX_FIELDS];
    const int found_count = count_;
    std::memcpy(found, fields_, sizeof found);
    std::memcpy(found_at, captures_, sizeof found_at);
    if (tilde < pattern_len_) {
      if (scan_fields(tilde + 1) != pattern_len_) return "0:";
      if (count_ > 0 && match_line()) return "0:";
    }
    RESULTREC rec{};
    int stored = 0;
    for (int k = 0; k < found_count; ++k) {
      if (!found[k].label[0]) continue;
      xwchar_t buf[PARSER_TEXT_MAX + 1];
      const int n = capture_text(found_at[k], buf);
      savefield(buf, n, found[k].label, found[k].modifier, index, stored++, &rec);
    }
    collate_results(&rec);
    std::string out = "1:" + captures(rec);
    clearResultRec(&rec);
    return out;
  }

  bool hit_cap() const { return capped_; }
  // Whether the answer came from matching; then the steps of the last part
  // matched and how many '*'s that part holds.
  bool counted() const { return counted_; }
  uint32_t steps() const { return steps_; }
  int stars() const {
    int n = 0;
    for (int k = 0; k < count_; ++k) n += pattern_[fields_[k].at] == '*';
    return n;
  }

 private:
  struct Field {
    uint8_t modifier;
    int at;   // the type character
    int len;  // the type part
    xwchar_t label[PARSER_LABEL_SIZE];
    int minlen;
    int maxlen;
  };
  struct Capture {
    int start;
    int len;
    bool space_lead;
    bool from_pattern;
  };

  static bool digit(xwchar_t c) { return c >= '0' && c <= '9'; }
  static bool quote(xwchar_t c) { return c == '"' || c == '\''; }
  static xwchar_t fold(xwchar_t c) { return c >= 'A' && c <= 'Z' ? static_cast<xwchar_t>(c + 32) : c; }
  xwchar_t at(int q) const { return q < line_len_ ? line_[q] : 0; }

  int read_length(int *i) const {
    int v = 0;
    for (int n = 0; n < 2 && *i < pattern_len_ && digit(pattern_[*i]); ++n, ++*i) v = v * 10 + (pattern_[*i] - '0');
    return v;
  }

  int parse_descriptor(int i, Field *f) const {
    *f = Field{};
    f->minlen = read_length(&i);
    if (i < pattern_len_ && pattern_[i] == '.') {
      ++i;
      f->maxlen = read_length(&i);
    }
    int kept = 0;
    if (i < pattern_len_ && (pattern_[i] == '+' || pattern_[i] == '-')) {
      f->modifier = static_cast<uint8_t>(pattern_[i++]);
      kept = 1;
    }
    int n = 0;
    for (; i < pattern_len_ && ((pattern_[i] >= 'a' && pattern_[i] <= 'z') || pattern_[i] == '+' || pattern_[i] == '-');
         ++i)
      if (kept++ < PARSER_LABEL_SIZE - 1) f->label[n++] = pattern_[i];
    if (i >= pattern_len_) return -1;
    f->at = i;
    if (pattern_[i] < 0x80 && std::strchr("#?DINPFT*", static_cast<char>(pattern_[i]))) {
      f->len = 1;
      return i + 1;
    }
    if (!quote(pattern_[i])) return -1;
    for (int j = i + 1; j < pattern_len_; ++j) {
      if (pattern_[j] == '\\') {
        ++j;
      } else if (pattern_[j] == pattern_[i]) {
        f->len = j - i + 1;
        return j + 1;
      }
    }
    return -1;
  }

  int scan_fields(int from) {
    count_ = 0;
    int i = from;
    while (i < pattern_len_ && pattern_[i] != '~') {
      if (count_ == PARSER_MAX_FIELDS) return -1;
      i = parse_descriptor(i, &fields_[count_]);
      if (i < 0) return -1;
      ++count_;
    }
    return i;
  }

  bool put(int k, int start, int len, int *used, bool space_lead = false) {
    captures_[k] = Capture{start, len, space_lead, false};
    *used = len;
    return true;
  }

  bool number(int k, xwchar_t type, int q, int *used) {
    const Field &f = fields_[k];
    const bool has_point = type == 'N' || type == 'P' || type == 'F';
    int n = 0;
    int last_sep = -1;
    bool point = false;
    while (!(f.maxlen && n == f.maxlen) && q + n < line_len_) {
      const xwchar_t c = line_[q + n];
      const bool grouped = last_sep < 0 || n - last_sep - 1 >= 3;
      if (digit(c) || (n == 0 && c == '+' && type != 'D') || (n == 0 && c == '-' && type != 'D' && type != 'P')) {
      } else if (c == config->decimal && has_point && !point && grouped) {
        point = true;
      } else if (c == config->thou && type != 'D' && !point && grouped) {
        last_sep = n;
      } else {
        break;
      }
      ++n;
    }
    if (last_sep >= 0 && n - last_sep - 1 < 3) {
      if (type == 'F') return false;
      n = last_sep;
    }
    if (n < 1 || n < f.minlen || !digit(line_[q + n - 1])) return false;
    if (type == 'F' && !point) return false;
    return put(k, q, n, used);
  }

  bool literal(int k, int q, bool skipped, int *used) {
    const Field &f = fields_[k];
    const xwchar_t *lit = pattern_ + f.at;
    const int end = f.len - 1;
    int i = 1;
    for (;;) {
      const bool space_led = i < end && lit[i] == ' ';
      bool matched = !space_led || skipped;
      if (space_led) ++i;
      bool sensitive = false;
      int r = q;
      while (matched && i < end && lit[i] != '|') {
        xwchar_t c = lit[i];
        if (c == '^') {
          sensitive = !sensitive;
          ++i;
          continue;
        }
        if (c == '\\' && i + 1 < end) c = lit[++i];
        const xwchar_t have = at(r);
        if (have == 0 || (sensitive ? have != c : fold(have) != fold(c))) {
          matched = false;
        } else {
          ++r;
          ++i;
        }
      }
      if (matched) {
        const bool before_default = i + 1 < end && lit[i] == '|' && lit[i + 1] == '|';
        const bool counts = r == q ? (skipped && space_led) : (skipped == space_led);
        if (!before_default || counts) return put(k, q, r - q, used, space_led);
        i += 2;
        break;
      }
      while (i < end && lit[i] != '|') ++i;
      if (i >= end) {
        if (lit[0] == '"') return false;
        return put(k, q, 0, used);
      }
      ++i;
      if (i < end && lit[i] == '|') {
        ++i;
        break;
      }
    }
    captures_[k] = Capture{f.at + i, end - i, false, true};
    *used = 0;
    return true;
  }

  bool resolve(int k, int q, bool skipped, int *used) {
    const xwchar_t type = pattern_[fields_[k].at];
    switch (type) {
      case '#': return q < line_len_ && digit(line_[q]) && put(k, q, 1, used);
      case '?': return q < line_len_ && put(k, q, 1, used);
      case 'T': {
        if (q >= line_len_ || line_[q] == ' ') return false;
        int n = 0;
        while (q + n < line_len_ && line_[q + n] != ' ') ++n;
        const Field &f = fields_[k];
        if (n < f.minlen || (f.maxlen && n > f.maxlen)) return false;
        return put(k, q, n, used);
      }
      case 'D':
      case 'I':
      case 'N':
      case 'P':
      case 'F': return number(k, type, q, used);
      default: return literal(k, q, skipped, used);
    }
  }

  int trimmed(int start, int len) const {
    while (len > 0 && line_[start + len - 1] == ' ') --len;
    return len;
  }

  bool star(int k, int q) {
    const Field &f = fields_[k];
    const int rest = line_len_ - q;
    if (k == count_ - 1) {
      if (rest < f.minlen || (f.maxlen && rest > f.maxlen)) return false;
      captures_[k] = Capture{q, trimmed(q, rest), false, false};
      return true;
    }
    const int longest = f.maxlen && f.maxlen < rest ? f.maxlen : rest;
    for (int span = f.minlen; span <= longest; ++span) {
      if (from(k + 1, q + span)) {
        captures_[k] = Capture{q, trimmed(q, span), false, false};
        return true;
      }
    }
    return false;
  }

  bool match_at(int k, int p) {
    int q = p;
    while (q < line_len_ && line_[q] == ' ') ++q;
    if (k == count_) return q == line_len_;
    if (pattern_[fields_[k].at] == '*') return star(k, q);
    int used = 0;
    return resolve(k, q, q > p, &used) && from(k + 1, q + used);
  }

  bool from(int k, int p) {
    if (++steps_ > PARSER_STEP_CAP) {
      capped_ = true;
      return false;
    }
    if (failed_[k][p]) return false;
    if (match_at(k, p)) return true;
    failed_[k][p] = true;
    return false;
  }

  bool match_line() {
    std::memset(failed_, 0, sizeof failed_);
    steps_ = 0;
    return from(0, 0);
  }

  int capture_text(const Capture &c, xwchar_t *out) const {
    int n = 0;
    if (c.from_pattern) {
      for (int i = 0; i < c.len && n < PARSER_TEXT_MAX; ++i) {
        if (pattern_[c.start + i] == '\\' && i + 1 < c.len) ++i;
        out[n++] = pattern_[c.start + i];
      }
      return n;
    }
    if (c.space_lead) out[n++] = ' ';
    for (int i = 0; i < c.len && n < PARSER_TEXT_MAX; ++i) out[n++] = line_[c.start + i];
    return n;
  }

  xwchar_t pattern_[PARSER_PIECE_SIZE]{};
  int pattern_len_ = 0;
  const xwchar_t *line_ = nullptr;
  int line_len_ = 0;
  Field fields_[PARSER_MAX_FIELDS]{};
  Capture captures_[PARSER_MAX_FIELDS]{};
  int count_ = 0;
  uint32_t steps_ = 0;
  bool failed_[PARSER_MAX_FIELDS + 1][PARSER_LINE_MAX + 1]{};
  bool capped_ = false;
  bool counted_ = false;
};

std::string engine_parse(const std::string &list, const std::string &line, int index) {
  RESULTREC rec{};
  const int r = parsetext(wide(line).data(), wide(list).data(), index, &rec);
  std::string out = std::to_string(r) + ":" + captures(rec);
  clearResultRec(&rec);
  return out;
}

std::string compiled_parse(const PARSEDPATTERN &compiled, const std::string &line, int index) {
  RESULTREC rec{};
  const int r = parser_match(wide(line).data(), &compiled, index, &rec);
  std::string out = std::to_string(r) + ":" + captures(rec);
  clearResultRec(&rec);
  return out;
}

// A part with at most one '*' tries each (descriptor, position) once and a
// '*' at most one span a position: 13 * 513 steps at worst.
constexpr uint32_t UNCAPPED_STEPS = 13 * (PARSER_LINE_MAX + 1);

class MatcherAgainstReference : public ::testing::Test {
 protected:
  void SetUp() override { in_process_engine(); }
  // The reference runs after the engine, so parser_steps() is the engine's.
  void expect_same_steps(const std::string &got, const std::string &list, const std::string &line, int index) {
    const uint32_t steps = parser_steps();
    ASSERT_EQ(got, reference.parse(list, line, index)) << "pattern " << list << " #" << index << " on \"" << line << "\"";
    // A line without a digit may be turned away before any part is matched.
    if (!reference.counted() || line.find_first_of("0123456789") == std::string::npos) return;
    if (reference.stars() > 1) {
      ASSERT_EQ(steps, reference.steps()) << "pattern " << list << " #" << index << " on \"" << line << "\"";
    } else {
      // Such a part never nears the cap: the engine may pass over tries.
      ASSERT_LE(reference.steps(), UNCAPPED_STEPS) << list << " on \"" << line << "\"";
      ASSERT_LE(steps, reference.steps()) << list << " on \"" << line << "\"";
    }
  }
  void expect_same(const std::string &list, const std::string &line, int index = 0) {
    expect_same_steps(engine_parse(list, line, index), list, line, index);
  }
  Reference reference;
};

TEST_F(MatcherAgainstReference, Cases) {
  const std::string dashes(48, '-');
  const std::string full_words = [] {
    std::string s;
    while (s.size() + 3 <= PARSER_LINE_MAX) s += "a ";
    return s;
  }();
  const std::string hostile = std::string(PARSER_MAX_FIELDS - 1, '*') + "\"Z\"";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d*N", "Tomatoes 1kg                                2.49"},
      {"d*N", dashes},
      {"d*N", "Total -.50"},
      {"d*N", "x -,123"},
      {"d*aP", "x -5"},
      {"d*aD", "x +5"},
      {"d*aI", "x ,123"},
      {"d*N", "x +"},
      {"d*N", "x -"},
      {"d*2.1aN", "x -5"},
      {"d*a#", "abc 7"},
      {"d*a?b#", "abc 7"},
      {"d*aT", "abc    "},
      {"a*\"TOTAL\"bN", "SUB total 5.00"},
      {"a*\"^TOTAL\"bN", "SUB total 5.00 TOTAL 6"},
      {"a*\" kg\"b*", "5 kg x"},
      {"a*\" kg\"b*", "5kg x"},
      {"a*\"\\\"q\"b*", "x \"q y"},
      {"a*\"kg|g\"b*", "5 g"},
      {"a*\"kg||none\"b*", "5 x"},
      {"a*'kg'bN", "abc 12"},
      {"a*\"\"bN", "abc 12"},
      {"a*b*cN", "one two 3"},
      {"a*\"X\"b*\"Y\"c*", std::string(200, 'p') + " X " + std::string(200, 'q') + " Y r"},
      {"a*bN~*\"VOID\"*", "VOID 12"},
      {"a*bN~*\"VOID\"*", "ITEM 12"},
      {hostile, full_words},
      {hostile, full_words + "Z"},
      {std::string(PARSER_MAX_FIELDS - 1, '*') + "aN", full_words},
      {std::string(PARSER_MAX_FIELDS - 1, '*') + "aN", full_words + "5"},
      // One '*' and plain fields after it: they lie in the last words.
      {"d*aNbN", "Item 2 x 3.50"},
      {"d*a#bN", "Item 12.50"},
      {"d*a#bN", "Item 1 2.50   "},
      {"d*aTbN", "Olive oil 0.5L   6.90"},
      {"d*aTbN", "6.90"},
      {"d*aNb?", "x 5 y"},
      {"2d*N", "VAT 123 456 789"},
      {"d.9*N", "VAT 123 456 789"},
      {"d*aN~*\"x\"bN", "Tomatoes x 1kg  2.49"},
      {"aN*bN", "2027-03-02 17:05                   Till 2  Op 14"},
      // The most an uncapped part can take: every span tried down to the end.
      {"*" + std::string(PARSER_MAX_FIELDS - 1, '?'), std::string(PARSER_LINE_MAX, 'x')},
      {"*" + std::string(PARSER_MAX_FIELDS - 1, '#'), std::string(PARSER_LINE_MAX - 1, '1') + "x"},
  };
  for (const auto &[list, line] : cases) expect_same(list, line);
  config_t swapped = *config;
  swapped.decimal = ',';
  swapped.thou = '.';
  const config_t *kept = config;
  config = &swapped;
  for (const auto &[list, line] : cases) expect_same(list, line);
  expect_same("d*N", "x ,50");
  expect_same("d*N", "x .500");
  // A space for a separator: a number may span words.
  for (const auto &[decimal, thou] : {std::pair{',', ' '}, std::pair{' ', '.'}}) {
    swapped.decimal = static_cast<xwchar_t>(decimal);
    swapped.thou = static_cast<xwchar_t>(thou);
    for (const std::string line : {"x  12 345", "x 12 50", "x 1 234 567", "Total 12 345 6"}) {
      for (const std::string list : {"d*N", "d*aNbN", "d*aI", "d*aF"}) expect_same(list, line);
    }
  }
  config = kept;
}

// Patterns built from the descriptors, '*'s heavy, against lines of numbers,
// words, signs and separators; long lines and many '*'s reach the step cap.
TEST_F(MatcherAgainstReference, RandomPatternsAndLines) {
  std::mt19937 rng(8675309);
  const std::vector<std::string> pieces = {"*", "*", "*", "N", "D", "I", "P", "F", "#", "?", "T", "\"x\"", "\"X|y\"",
                                           "\"^Ab\"", "\" 1\"", "'z'", "\"a||d\"", "\"\\|\"", "\"-\"", "\".\"",
                                           "\"\"", "~"};
  const std::string line_chars = "0123456789.,+-  axXyz|";
  auto pick = [&](size_t n) { return rng() % n; };
  int capped = 0;
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    // Every 40th: several '*'s and a long line, the step cap's ground.
    const bool heavy = round % 40 == 0;
    std::string list = heavy ? std::string(3 + pick(9), '*') : "";
    const size_t descriptors = heavy ? 1 : 1 + pick(6);
    for (size_t i = 0; i < descriptors; ++i) {
      if (pick(3) == 0) list += std::to_string(pick(4));
      if (pick(6) == 0) list += "." + std::to_string(1 + pick(5));
      if (pick(2) == 0) list += std::string(1, static_cast<char>('a' + pick(3)));
      list += pieces[pick(pieces.size())];
    }
    if (pick(4) == 0) list += ",d*N";
    std::string line;
    const size_t len = heavy ? 300 + pick(200) : pick(50);
    for (size_t i = 0; i < len; ++i) line.push_back(line_chars[pick(line_chars.size())]);
    for (int index = 0; index < 2; ++index) {
      expect_same(list, line, index);
      if (reference.hit_cap()) ++capped;
      if (engine_parse(list, line, index)[0] == '1') ++matched;
    }
  }
  EXPECT_GT(matched, 500) << "too few random cases matched to compare captures";
  EXPECT_GT(capped, 0) << "no random case reached the step cap";
}

// Receipt-like lines: words and numbers between long runs of spaces, where
// a '*' meets many spans that end on the same character. Many '*'s on long
// lines bring the step cap in the middle of such runs.
TEST_F(MatcherAgainstReference, SpanRunsOfSpaces) {
  std::mt19937 rng(4471);
  auto pick = [&](size_t n) { return rng() % n; };
  const std::vector<std::string> words = {"Till", "2", "Op", "14", "-03", "2.49", "1kg", "X", "x", "+", ",5", "Z"};
  const std::vector<std::string> pieces = {"*", "*", "N", "D", "P", "#", "?", "T", "\"x\"", "\"till\"", "\" 1\"",
                                           "\"a||d\"", "\"\"", "'z'"};
  int capped = 0;
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    const bool heavy = round % 30 == 0;
    std::string list = heavy ? std::string(4 + pick(8), '*') : "";
    const size_t descriptors = 1 + pick(heavy ? 2 : 5);
    for (size_t i = 0; i < descriptors; ++i) {
      if (pick(4) == 0) list += std::to_string(pick(4)) + (pick(2) ? "." + std::to_string(1 + pick(30)) : "");
      if (pick(2) == 0) list += std::string(1, static_cast<char>('a' + pick(3)));
      list += pieces[pick(pieces.size())];
    }
    std::string line;
    const size_t len = heavy ? 300 + pick(212) : pick(60);
    while (line.size() < len) line += std::string(pick(3) ? 1 + pick(24) : 0, ' ') + words[pick(words.size())];
    line.resize(len);
    expect_same(list, line);
    if (reference.hit_cap()) ++capped;
    if (engine_parse(list, line, 0)[0] == '1') ++matched;
  }
  EXPECT_GT(matched, 300) << "too few cases matched to compare captures";
  EXPECT_GT(capped, 0) << "no case reached the step cap";
}

// Lines at the length limit, a digit first, last or nowhere.
TEST_F(MatcherAgainstReference, LinesAtTheLengthLimit) {
  for (const size_t len : {size_t{PARSER_LINE_MAX} - 1, size_t{PARSER_LINE_MAX}, size_t{PARSER_LINE_MAX} + 1}) {
    const std::string letters(len, 'a');
    for (const std::string &line : {letters, "7" + letters.substr(1), letters.substr(1) + "7", std::string()}) {
      for (const std::string list : {"d*N", "d*", "dT", "*\"a\"*"}) {
        expect_same(list, line);
        PARSEDPATTERN compiled;
        parser_compile(wide(list).data(), 0, &compiled);
        EXPECT_EQ(compiled_parse(compiled, line, 0), reference.parse(list, line, 0)) << list << " on " << line.size();
      }
    }
  }
}

// A pattern parsed once answers every line as the reference does, though
// other patterns are matched in between; lines without digits meet the
// number fields' quick rejection.
TEST_F(MatcherAgainstReference, PatternParsedOnceForManyLines) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> pieces = {"*", "*", "N", "D", "I", "P", "F", "#", "?", "T", "\"x\"", "\"X|y\"",
                                           "\"a||d\"", "\"-\"", "~", "\"\"", "'z'"};
  const std::vector<std::string> line_sets = {"0123456789.,+-  axXyz|", "  axXyz-.,|", "x "};
  auto pick = [&](size_t n) { return rng() % n; };
  int matched = 0;
  for (int round = 0; round < 600; ++round) {
    std::string list;
    const size_t descriptors = 1 + pick(5);
    for (size_t i = 0; i < descriptors; ++i) {
      if (pick(3) == 0) list += std::to_string(pick(4));
      if (pick(2) == 0) list += std::string(1, static_cast<char>('a' + pick(3)));
      list += pieces[pick(pieces.size())];
    }
    if (pick(3) == 0) list += ",d*N~*\"x\"*";
    PARSEDPATTERN compiled[3];
    for (int index = 0; index < 3; ++index) parser_compile(wide(list).data(), index, &compiled[index]);
    for (int n = 0; n < 6; ++n) {
      const std::string &chars = line_sets[pick(line_sets.size())];
      std::string line;
      const size_t len = pick(40);
      for (size_t i = 0; i < len; ++i) line.push_back(chars[pick(chars.size())]);
      engine_parse("a*\"y\"bN~\"q\"", line, 0);  // another pattern between the lines
      for (int index = 0; index < 3; ++index) {
        const std::string got = compiled_parse(compiled[index], line, index);
        ASSERT_NO_FATAL_FAILURE(expect_same_steps(got, list, line, index));
        if (got[0] == '1') ++matched;
      }
    }
  }
  EXPECT_GT(matched, 300) << "too few cases matched to compare captures";
  const std::string too_long(PARSER_LINE_MAX + 1, '5');
  PARSEDPATTERN compiled;
  parser_compile(wide("d*N").data(), 0, &compiled);
  EXPECT_EQ(compiled_parse(compiled, too_long, 0), reference.parse("d*N", too_long, 0));
}

}  // namespace
