// Receipt line patterns: splitting, matching and capturing, the result
// records, and the guards against hostile patterns and lines.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/receipt/parser.h"
#include "app/receipt/prodscan.h"
#include "bsp/heap.h"
#include "common/in_process_engine.h"
#include "pattern_text.h"

namespace {

// "1:label=text;..." or "0:" or "-1:".
std::string parse(const std::string &list, const std::string &line, int index = 0) {
  RESULTREC rec{};
  const int r = parsetext(wide(line).data(), wide(list).data(), index, &rec);
  std::string out = std::to_string(r) + ":" + captures(rec);
  clearResultRec(&rec);
  return out;
}

struct ParseCase {
  std::string pattern;
  std::string line;
  std::string expected;
};

void expect_cases(const std::vector<ParseCase> &cases) {
  for (const ParseCase &c : cases) EXPECT_EQ(parse(c.pattern, c.line), c.expected) << c.pattern << " on " << c.line;
}

std::vector<std::string> products;
void keep_product(RESULTREC *product) { products.push_back(captures(*product)); }

// Feeds the lines to a scanner over the layout; the products, "|" between.
std::string scan_lines(const std::string &layout, const std::vector<std::string> &lines, bool flush = false) {
  static SCANREC scan;
  products.clear();
  scanInit(wide(layout).data(), &scan);
  for (const std::string &line : lines) scanProduct(wide(line).data(), keep_product, &scan);
  if (flush) scanFlush(keep_product, &scan);
  scanReset(&scan);
  std::string out;
  for (const std::string &p : products) out += (out.empty() ? "" : "|") + p;
  return out;
}

class Pattern : public ::testing::Test {
 protected:
  void SetUp() override { in_process_engine(); }
};

struct BasicCase {
  std::string pattern;  // for a product: the layout
  std::vector<std::string> lines;
  std::string expected;  // parse: "result:captures"; product: the products handed over
  bool product;
};

TEST_F(Pattern, TheBasicCases) {
  const BasicCase cases[] = {
      {"\"TOTAL\"amtN", {"TOTAL 1,234.50"}, "1:amt=1,234.50;", false},
      {"\"TOTAL\"amtN", {"TOTALS 12"}, "0:", false},
      {"aIbT", {"1,23 "}, "1:a=1;b=,23;", false},
      {"aDbT", {"12-5"}, "1:a=12;b=-5;", false},
      {"aP", {"-5"}, "0:", false},
      {"aF", {"12"}, "0:", false},
      {"aF", {"12.5"}, "1:a=12.5;", false},
      {"u'kg|g'wT", {"pcs"}, "1:u=;w=pcs;", false},
      {"x\"abc||xyz\"wT", {"qqq"}, "1:x=xyz;w=qqq;", false},
      {"3.5wT", {"ab"}, "0:", false},
      {"3.5wT", {"abcdef"}, "0:", false},
      {"3.5wT", {"abcd"}, "1:w=abcd;", false},
      {"descTdescT", {"APPLE JUICE"}, "1:desc=APPLEJUICE;", false},
      {"*\"TOTAL\"amtN~\"SUB\"*", {"SUB TOTAL 5.00"}, "0:", false},
      {"*\"TOTAL\"amtN~\"SUB\"*", {"TOTAL 5.00"}, "1:amt=5.00;", false},
      {"dT,aN", {"APPLE", "1.50"}, "d=APPLE;a=1.50;", true},
      {"dT,aN", {"APPLE", "x1.50"}, "", true},
  };
  for (const BasicCase &c : cases) {
    if (c.product) {
      EXPECT_EQ(scan_lines(c.pattern, c.lines), c.expected) << c.pattern;
    } else {
      EXPECT_EQ(parse(c.pattern, c.lines[0]), c.expected) << c.pattern << " on " << c.lines[0];
    }
  }
}

TEST_F(Pattern, LiteralAlternativesCaseSpacesAndDefaults) {
  expect_cases({
      {"l\"abc\"", "ABC", "1:l=ABC;"},
      {"l\"^abc\"", "ABC", "0:"},
      {"l\"^ABC\"", "ABC", "1:l=ABC;"},
      {"l\"a^B^c\"", "aBC", "1:l=aBC;"},
      {"l\"a^B^c\"", "abc", "0:"},
      {"l\"kg|g\"", "lb", "0:"},
      {"l\"kg|g\"", "G", "1:l=G;"},
      {"l\"a\\|b\"", "a|b", "1:l=a|b;"},
      {"l\"x\\|y\"", "y", "1:l=y;"},  // after a mismatch an escaped bar separates too
      {"l\"a\\\"b\"", "a\"b", "1:l=a\"b;"},
      {"l\"it's\"", "IT'S", "1:l=IT'S;"},
      {"aDl\" kg|kg\"", "5 kg", "1:a=5;l= kg;"},
      {"aDl\" kg|kg\"", "5kg", "1:a=5;l=kg;"},
      {"aDl\" kg\"", "5kg", "0:"},
      // The alternative before "||" counts only when spaces before the field
      // agree with its own leading space.
      {"aDl\"kg||none\"r*", "5kg", "1:a=5;l=kg;r=;"},
      {"aDl\"kg||none\"r*", "5 kg", "1:a=5;l=none;r=kg;"},
      {"aDl\" kg||none\"r*", "5kg", "1:a=5;l=none;r=kg;"},
      {"aDl' ||dflt'r*", "5 x", "1:a=5;l= ;r=x;"},
      {"aDl' ||dflt'r*", "5x", "1:a=5;l=dflt;r=x;"},
      {"l\"a|b||d\\|e\"r*", "zz", "1:l=d|e;r=zz;"},
  });
}

TEST_F(Pattern, NumbersSignsSeparatorsAndLengths) {
  expect_cases({
      {"aI", "+1,234", "1:a=+1,234;"},
      {"aIr*", "1,234.5", "1:a=1,234;r=.5;"},
      {"aN", "-1,234,567.89", "1:a=-1,234,567.89;"},
      {"aNr*", "12,34.5", "1:a=12;r=,34.5;"},
      {"aFr*", "12,34.5", "0:"},
      {"aNr*", "1,23", "1:a=1;r=,23;"},  // at the end of the line as mid-line
      {"aN", "1,23", "0:"},
      {"aN", "5.", "0:"},
      {"aN", "+", "0:"},
      {"aD", "+5", "0:"},
      {"aP", "+5", "1:a=+5;"},
      {"aF", "-0.5", "1:a=-0.5;"},
      {"2.3aDr*", "1234", "1:a=123;r=4;"},
      {"3aD", "12", "0:"},
      {"aD", "  12  ", "1:a=12;"},
      {"aD", "12 x", "0:"},
      {"a#b?", "5x", "1:a=5;b=x;"},
      {"a#", "x", "0:"},
  });
}

TEST_F(Pattern, NumbersFollowTheConfiguredCharacters) {
  config_t swapped = *config;
  swapped.decimal = ',';
  swapped.thou = '.';
  const config_t *kept = config;
  config = &swapped;
  expect_cases({{"aN", "1.234,50", "1:a=1.234,50;"}, {"aNr*", "1,234.50", "1:a=1,234;r=.50;"}});
  config = kept;
}

TEST_F(Pattern, LabelsModifiersAndAnyText) {
  expect_cases({
      {"+qtyDdT", "2 APPLE", "1:+qty=2;d=APPLE;"},
      {"-abcdefghijT", "x", "1:-abcdefgh=x;"},
      {"abcdefghijklT", "x", "1:abcdefghi=x;"},
      {"DaT", "5 x", "1:a=x;"},  // unlabelled fields take no index
      {"3a*\"X\"", "ab X", "1:a=ab;"},
      {"3a*\"X\"", "aX", "0:"},
      {".2a*\"X\"", "abc X", "0:"},
      {"a*\"X\"b*", "p X q X r", "1:a=p;b=q X r;"},
      {"\"A\"r*", "A  hello  ", "1:r=hello;"},
      {"\"A\"3r*", "A ab", "0:"},
  });
}

TEST_F(Pattern, ListsAndLayoutsSplitOutsideQuotesAndEscapes) {
  struct SplitCase {
    std::string text;
    int index;
    bool format;
    const char *piece;  // null: absent
  };
  const std::string long_piece(PARSER_PIECE_SIZE, 'x');
  const SplitCase cases[] = {
      {"a,b,c", 1, false, "b"},
      {"a,b,c", 3, false, nullptr},
      {"\"x,y\",z", 0, false, "\"x,y\""},
      {"\"x,y\",z", 1, false, "z"},
      {"'it\"s,ok',z", 0, false, "'it\"s,ok'"},
      {"\"it's,ok\",z", 0, false, "\"it's,ok\""},
      {"a\\,b,c", 0, false, "a\\,b"},
      {"a,,b", 1, false, ""},
      {"", 0, false, nullptr},
      {long_piece + ",b", 0, false, nullptr},
      {long_piece + ",b", 1, false, "b"},
      {long_piece.substr(1), 0, false, long_piece.c_str() + 1},
      {"a,b:c", 0, true, "a,b"},
      {"\"x:y\":z", 1, true, "z"},
  };
  for (const SplitCase &c : cases) {
    xwchar_t buf[PARSER_PIECE_SIZE];
    const bool found = c.format ? getformat(wide(c.text).data(), buf, PARSER_PIECE_SIZE, c.index)
                                : getpattern(wide(c.text).data(), c.index, buf, PARSER_PIECE_SIZE);
    ASSERT_EQ(found, c.piece != nullptr) << c.text << " #" << c.index;
    if (found) {
      EXPECT_EQ(narrow(buf), c.piece);
    }
  }
  xwchar_t small[4];
  EXPECT_FALSE(getpattern(wide("abcd").data(), 0, small, 4));
  EXPECT_TRUE(getpattern(wide("abc").data(), 0, small, 4));
}

TEST_F(Pattern, MissingPatternsUnusableLinesAndTheRecordOnlyTakesMatches) {
  EXPECT_EQ(parse("aT,bD", "x", 2), "-1:");
  EXPECT_EQ(parse("aT", "x", -1), "-1:");
  EXPECT_EQ(parse(std::string(PARSER_PIECE_SIZE, '?'), "x"), "-1:");
  RESULTREC rec{};
  EXPECT_EQ(parsetext(wide("x").data(), nullptr, 0, &rec), -1);
  EXPECT_EQ(parsetext(nullptr, wide("'a'").data(), 0, &rec), 1);  // no line reads as an empty one
  EXPECT_EQ(parse("a*", std::string(PARSER_LINE_MAX, 'x')), "1:a=" + std::string(PARSER_TEXT_MAX, 'x') + ";");
  EXPECT_EQ(parse("a*", std::string(PARSER_LINE_MAX + 1, 'x')), "0:");

  savefield(wide("kept").data(), 4, wide("a").data(), 0, 0, 0, &rec);
  EXPECT_EQ(parsetext(wide("SUB TOTAL 5").data(), wide("*\"TOTAL\"aN~\"SUB\"*").data(), 0, &rec), 0);
  EXPECT_EQ(captures(rec), "a=kept;");
  clearResultRec(&rec);
}

TEST_F(Pattern, PatternsThatDoNotParseMatchNothing) {
  const std::string twelve(PARSER_MAX_FIELDS, '?');
  expect_cases({
      {twelve, "abcdefghijkl", "1:"},
      {twelve + "?", "abcdefghijklm", "0:"},
      {twelve + "a?", "abcdefghijkl", "0:"},  // never "a?" less one character as an exclusion
      {"aZ", "x", "0:"},
      {"a\"abc", "abc", "0:"},
      {"5.", "x", "0:"},
      {"aT~\"abc", "x", "0:"},
      {"aT~bT~cT", "x", "0:"},
      {"~aT", "x", "0:"},
      {"", "", "-1:"},
      {",aT", "", "0:"},
      {"aT~", "x", "1:a=x;"},
  });
}

// Every '*' before a literal that is never there, on a full line of words:
// without the remembered failures this is exponential in the '*'s.
TEST_F(Pattern, HostileBacktrackingEndsQuickly) {
  std::string line;
  while (line.size() + 3 <= PARSER_LINE_MAX) line += "a ";
  const std::string hostile = std::string(PARSER_MAX_FIELDS - 1, '*') + "\"Z\"";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse(hostile, line), "0:");
  EXPECT_EQ(parse(hostile, line + "Z"), "1:");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 500);
  // A few '*' on a long line still find their way.
  const std::string far = std::string(200, 'p') + " X " + std::string(200, 'q') + " Y r";
  EXPECT_EQ(parse("a*\"X\"b*\"Y\"c*", far).substr(0, 2), "1:");
}

class Records : public Pattern {
 protected:
  void TearDown() override { clearResultRec(&rec); }
  void save(const std::string &text, const std::string &label, int index, uint8_t modifier = 0) {
    savefield(wide(text).data(), static_cast<int>(text.size()), wide(label).data(), modifier, 0, index, &rec);
  }
  RESULTREC rec{};
};

TEST_F(Records, SavefieldCutsIgnoresAndGrows) {
  save(std::string(200, 'x'), "a", 0);
  save("y", "b", PARSER_MAX_FIELDS);
  save("y", "b", -1);
  save("y", "", 1);
  save("old", "c", 4);
  save("new", "c", 4);
  EXPECT_EQ(rec.fieldcount, 5);
  EXPECT_EQ(narrow(findfield(&rec, wide("a").data())).size(), static_cast<size_t>(PARSER_TEXT_MAX));
  EXPECT_EQ(narrow(findfield(&rec, wide("c").data())), "new");
  EXPECT_EQ(findfield(&rec, wide("").data()), nullptr);
  EXPECT_EQ(findfield(&rec, nullptr), nullptr);
  savefield(wide("abc").data(), 2, wide("d").data(), 0, 0, 5, &rec);
  EXPECT_EQ(narrow(findfield(&rec, wide("d").data())), "ab");
}

TEST_F(Records, CollateJoinsUnder128AndDropsLaterLabels) {
  EXPECT_EQ(firstfield(&rec), -1);
  save(std::string(100, 'a'), "d", 0);
  save(std::string(27, 'b'), "d", 1);
  save("c", "d", 2);
  save("1", "q", 3);
  collate_results(&rec);
  EXPECT_EQ(narrow(findfield(&rec, wide("d").data())), std::string(100, 'a') + std::string(27, 'b'));
  EXPECT_EQ(captures(rec), "d=" + std::string(100, 'a') + std::string(27, 'b') + ";q=1;");
  EXPECT_EQ(firstfield(&rec), 0);
}

TEST_F(Records, MergeMovesWhileRoomAndCopyIsDeep) {
  for (int i = 0; i < PARSER_MAX_FIELDS - 1; ++i) save("x", std::string(1, static_cast<char>('a' + i)), i);
  RESULTREC added{};
  savefield(wide("1").data(), 1, wide("z").data(), 0, 0, 0, &added);
  savefield(wide("2").data(), 1, wide("y").data(), 0, 0, 1, &added);
  merge_results(&rec, &added);
  EXPECT_EQ(rec.fieldcount, PARSER_MAX_FIELDS);
  EXPECT_EQ(narrow(findfield(&rec, wide("z").data())), "1");
  EXPECT_EQ(added.fields[0].label, nullptr);
  EXPECT_EQ(narrow(findfield(&added, wide("y").data())), "2");
  clearResultRec(&added);

  RESULTREC copy{};
  rec.ok = true;
  copyResultRec(&copy, &rec);
  EXPECT_TRUE(parser_makenegative(&rec, wide("z").data()));
  EXPECT_EQ(narrow(findfield(&copy, wide("z").data())), "1");
  EXPECT_TRUE(copy.ok);
  EXPECT_EQ(captures(copy).size(), captures(rec).size() - 1);
  clearResultRec(&copy);
}

TEST_F(Records, SignsOfQuantitiesAndAmounts) {
  struct SignCase {
    std::string text;
    bool negative_ok;
    std::string negative;
    bool normal_ok;
    std::string normal;
  };
  const SignCase cases[] = {
      {"5", true, "-5", false, "5"},
      {"-5", true, "-5", true, "-5"},
      {"1.50-", true, "-1.50-", true, "-1.50"},
      {"12", true, "-12", true, "12"},
      {std::string(PARSER_TEXT_MAX, '9'), false, std::string(PARSER_TEXT_MAX, '9'), true,
       std::string(PARSER_TEXT_MAX, '9')},
  };
  for (const SignCase &c : cases) {
    save(c.text, "n", 0);
    EXPECT_EQ(parser_makenegative(&rec, wide("n").data()), c.negative_ok) << c.text;
    EXPECT_EQ(narrow(findfield(&rec, wide("n").data())), c.negative) << c.text;
    save(c.text, "n", 0);
    EXPECT_EQ(parser_negnormalize(&rec, wide("n").data()), c.normal_ok) << c.text;
    EXPECT_EQ(narrow(findfield(&rec, wide("n").data())), c.normal) << c.text;
  }
  EXPECT_FALSE(parser_makenegative(&rec, wide("none").data()));
  EXPECT_FALSE(parser_negnormalize(&rec, wide("none").data()));
}

// An added field takes the whole text, cut to 127 characters; its text is
// handed back only when the label went in whole.
TEST_F(Records, AddedFieldsTakeTheirTextWhole) {
  struct Case {
    std::string label;
    const char *text;  // null: none
    std::string stored;
    bool handed_back;
  };
  const std::string long_label(PARSER_LABEL_SIZE, 'l');
  const std::string t31(31, 'a'), t32(32, 'b'), t200(200, 'c');
  const Case cases[] = {
      {"q", "1", "1", true},          {"p", "", "", true},
      {"x", nullptr, "", true},       {"d", t31.c_str(), t31, true},
      {"e", t32.c_str(), t32, true},  {"f", t200.c_str(), t200.substr(0, PARSER_TEXT_MAX), true},
      {long_label, "9", "9", false},
  };
  for (const Case &c : cases) {
    RESULTREC added{};
    const auto text = wide(c.text ? c.text : "");
    const xwchar_t *back = parser_add_field(&added, wide(c.label).data(), c.text ? text.data() : nullptr);
    ASSERT_EQ(added.fieldcount, 1) << c.label;
    EXPECT_EQ(narrow(added.fields[0].text), c.stored) << c.label;
    EXPECT_EQ(back != nullptr, c.handed_back) << c.label;
    if (back) {
      EXPECT_EQ(back, added.fields[0].text);
    }
    clearResultRec(&added);
  }
  for (int i = 0; i < PARSER_MAX_FIELDS; ++i) parser_add_field(&rec, wide("n").data(), wide("1").data());
  EXPECT_EQ(parser_add_field(&rec, wide("m").data(), wide("2").data()), nullptr) << "a record holds twelve";
  EXPECT_EQ(rec.fieldcount, PARSER_MAX_FIELDS);
}

int live_blocks_counted;
int live_blocks() {
  live_blocks_counted = 0;
  heap_traverse_blocks(0, [](const heap_block_info_t *) { ++live_blocks_counted; });
  return live_blocks_counted;
}

// Many records alive at once, with texts of every length up to past 40: each
// field keeps its own text through signs, joins and records freed and
// refilled around it, and clearing them all leaves the heap as it was.
TEST_F(Records, ManyLiveRecordsKeepTheirOwnTexts) {
  constexpr int RECORDS = 120;
  std::vector<RESULTREC> recs(RECORDS);
  const auto text_for = [](int r, int i, int round) {
    std::string t = std::to_string(r * 100 + i) + "r" + std::to_string(round);
    t.resize(static_cast<size_t>((r * 7 + i * 3) % 44) + t.size(), static_cast<char>('a' + i));
    return t;
  };
  const auto fill = [&](int r, int round) {
    RESULTREC &filled = recs[static_cast<size_t>(r)];
    for (int i = 0; i < PARSER_MAX_FIELDS; ++i) {
      const std::string t = text_for(r, i, round), label = std::string(1 + i % 9, static_cast<char>('a' + i));
      savefield(wide(t).data(), static_cast<int>(t.size()), wide(label).data(), 0, 0, i, &filled);
    }
    parser_makenegative(&filled, wide("a").data());
  };
  const auto expected = [&](int r, int round) {
    std::string out;
    for (int i = 0; i < PARSER_MAX_FIELDS; ++i) {
      std::string t = text_for(r, i, round).substr(0, PARSER_TEXT_MAX);
      if (i == 0) t = "-" + t;
      out += std::string(1 + i % 9, static_cast<char>('a' + i)) + "=" + t + ";";
    }
    return out;
  };
  const int before = live_blocks();
  for (int r = 0; r < RECORDS; ++r) fill(r, 0);
  for (int r = 0; r < RECORDS; r += 2) clearResultRec(&recs[static_cast<size_t>(r)]);
  for (int r = 0; r < RECORDS; r += 2) fill(r, 1);
  for (int r = 0; r < RECORDS; ++r) ASSERT_EQ(captures(recs[static_cast<size_t>(r)]), expected(r, r % 2 == 0)) << r;

  // Fields moved to another record and joined there.
  save("x", "a", 0);
  merge_results(&rec, &recs[0]);  // room for all but the last field
  const std::string all = expected(0, 1);
  const size_t last = all.rfind(';', all.size() - 2) + 1;
  EXPECT_EQ(captures(rec), "a=x" + all.substr(2, last - 2));
  EXPECT_EQ(captures(recs[0]), all.substr(last));
  for (RESULTREC &r : recs) clearResultRec(&r);
  clearResultRec(&rec);
  EXPECT_EQ(live_blocks(), before);
}

// Random pattern texts and lines, through the matcher and the scanner: any
// answer is fine, a crash or a leak is not (the sanitizer tree checks).
TEST_F(Pattern, RandomPatternsAndLinesNeverCrash) {
  std::mt19937 rng(20240611);
  const std::string pattern_chars = "#?DINPFT*\"'|^\\~.,:+-0123456789abcz XY";
  const std::string line_chars = "0123456789.,+- abcXYZ|\"'";
  auto pick = [&](const std::string &from, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(from[rng() % from.size()]);
    return s;
  };
  static SCANREC scan;
  scanInit(nullptr, &scan);
  for (int round = 0; round < 20000; ++round) {
    const std::string list = pick(pattern_chars, rng() % 150);
    const std::string line = pick(line_chars, round % 100 == 0 ? 500 + rng() % 40 : rng() % 60);
    RESULTREC rec{};
    for (int index = 0; index < 3; ++index) {
      const int r = parsetext(wide(line).data(), wide(list).data(), index, &rec);
      ASSERT_TRUE(r >= -1 && r <= 1);
      ASSERT_LE(rec.fieldcount, PARSER_MAX_FIELDS);
      for (const FIELDSTRUCT &f : rec.fields) ASSERT_LE(narrow(f.text).size(), static_cast<size_t>(PARSER_TEXT_MAX));
    }
    clearResultRec(&rec);
    if (round % 50 == 0) scanReinit(wide(list).data(), &scan);
    scanProduct(wide(line).data(), [](RESULTREC *) {}, &scan);
  }
  scanFlush(nullptr, &scan);
  scanReset(&scan);
}

}  // namespace
