// The script library crypt, called by scripts that the engine linked into
// this program runs, with the key-encryption key in the data directory as a
// site places it: DES under wrapped keys, PIN blocks, and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/log_repeats.h"
#include "app/logger.h"
#include "bsp/tea.h"
#include "linked_scripts.h"
#include "scriptlet/scriptlet.h"
#include "support/blob.h"

namespace {

using namespace linked_scripts;

constexpr const char *KEK = "3C9E0A5172F4D8B6E1207C4F9A35D6B8";
constexpr const char *OTHER_KEK = "00000000000000000000000000000001";
constexpr const char *DES_KEY = "133457799BBCDFF1";

std::string kek_path() { return engine().data_dir() + "crypt/kek"; }

void write_kek(const std::string &text, mode_t mode = 0600) {
  std::filesystem::create_directories(engine().data_dir() + "crypt");
  std::filesystem::remove(kek_path());
  std::ofstream(kek_path()) << text;
  ASSERT_EQ(::chmod(kek_path().c_str(), mode), 0);
}

// The value of a function body's returns, joined by "|".
std::string call(const std::string &body) { return results("(function() " + body + " end)()"); }

// crypt's texts in the debug lines from `mark` on.
std::vector<std::string> crypt_debug(size_t mark) { return debug_since(mark, "lcrypt"); }

class CryptLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    engine();
    write_kek(KEK);
    blob_init();
  }
  // A wrapped key for a DES key, made by the library.
  std::string wrapped(const std::string &key) { return results("crypt.make_key('" + key + "')"); }
};

TEST_F(CryptLibrary, MadeKeysEncipherAndDecipherBlocksAsTheStandardSays) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789abcdef", "4e6f772069732074", "3FA40E8A984D4815"},  // lower case in, upper case out
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  };
  const size_t mark = debug_mark();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    const std::string w = wrapped(c.key);
    ASSERT_EQ(w.size(), 16u);
    EXPECT_EQ(w.find_first_not_of("0123456789ABCDEF"), std::string::npos) << w;
    EXPECT_NE(w, c.key) << "the key travels wrapped";
    EXPECT_EQ(call("crypt.set_des_key('" + w + "', 0) return crypt.des_chunk_hex('" + c.plain + "')"), c.cipher);
    std::string plain = c.plain;
    for (char &ch : plain) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(call("crypt.set_des_key('" + w + "', 1) return crypt.des_chunk_hex('" + c.cipher + "')"), plain);
  }
  // How scripts may say which way: a number, its text, or a Boolean.
  const std::string w = wrapped(DES_KEY);
  for (const char *decrypt : {"1", "'1'", "-1", "true"})
    EXPECT_EQ(call("crypt.set_des_key('" + w + "', " + decrypt + ") return crypt.des_chunk_hex('85E813540F0AB405')"),
              "0123456789ABCDEF") << decrypt;
  for (const char *encrypt : {"0", "'0'", "false", "nil", "'x'"})
    EXPECT_EQ(call("crypt.set_des_key('" + w + "', " + encrypt + ") return crypt.des_chunk_hex('0123456789ABCDEF')"),
              "85E813540F0AB405") << encrypt;
  EXPECT_TRUE(crypt_debug(mark).empty());
}

// The wrapped form is the site's to make too: TEA of the key's two
// little-endian words under the file's four, each four bytes in order.
TEST_F(CryptLibrary, WrappedKeysAreTeaUnderTheKeyFile) {
  const uint8_t kek[16] = {0x3C, 0x9E, 0x0A, 0x51, 0x72, 0xF4, 0xD8, 0xB6,
                           0xE1, 0x20, 0x7C, 0x4F, 0x9A, 0x35, 0xD6, 0xB8};
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  uint32_t k[4], v[2];
  for (int i = 0; i < 4; ++i) k[i] = kek[4 * i] | kek[4 * i + 1] << 8 | kek[4 * i + 2] << 16 | uint32_t{kek[4 * i + 3]} << 24;
  for (int i = 0; i < 2; ++i) v[i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | uint32_t{key[4 * i + 3]} << 24;
  tea_encipher(v, v, k);
  char expected[17];
  for (int i = 0; i < 8; ++i) std::snprintf(expected + 2 * i, 3, "%02X", (v[i / 4] >> (8 * (i % 4))) & 0xFF);
  const std::string w = wrapped(DES_KEY);
  EXPECT_EQ(w, expected);

  // Under another key-encryption key the same text is another DES key.
  write_kek(OTHER_KEK);
  EXPECT_NE(wrapped(DES_KEY), w);
  EXPECT_NE(call("crypt.set_des_key('" + w + "', 0) return crypt.des_chunk_hex('0123456789ABCDEF')"),
            "85E813540F0AB405");
}

TEST_F(CryptLibrary, BadTextsReturnNothingAndSayWhy) {
  const std::string w = wrapped(DES_KEY);
  struct Case {
    std::string expression, debug;  // empty debug: the call is silent
  };
  const std::vector<Case> cases = {
      {"crypt.des_chunk_hex('0123456789ABCDE')", "lcrypt : des_chunk_hex length error (15)"},
      {"crypt.des_chunk_hex('0123456789ABCDEF0')", "lcrypt : des_chunk_hex length error (17)"},
      {"crypt.des_chunk_hex({})", "lcrypt : des_chunk_hex length error (0)"},
      {"crypt.des_chunk_hex('0123456789ABCDEG')", "lcrypt : des_chunk_hex hex error"},
      {"crypt.des_chunk_hex('0123456789ABCD\\0F')", "lcrypt : des_chunk_hex hex error"},
      {"crypt.make_key('0123')", "lcrypt : make key error (4)"},
      {"crypt.make_key(12345678)", "lcrypt : make key error (8)"},
      {"crypt.make_key(' 123456789ABCDEF')", "lcrypt : make key hex error"},
      {"crypt.make_key('0x23456789ABCDEF')", "lcrypt : make key hex error"},
      {"crypt.encrypt_pin('4111111111111111', '1234', 'ABC')", "lcrypt : encrypt_pin key length error (3)"},
      {"crypt.encrypt_pin('4111111111111111', '1234', '-" + w.substr(1) + "')", "lcrypt : encrypt_pin hex error"},
      {"crypt.set_des_key('" + w.substr(1) + "', 0)", ""},
      {"crypt.set_des_key('g" + w.substr(1) + "', 0)", "lcrypt : set_des_key hex error"},
  };
  for (const Case &c : cases) {
    const size_t mark = debug_mark();
    EXPECT_EQ(results(c.expression), "") << c.expression;
    const std::vector<std::string> said = crypt_debug(mark);
    if (c.debug.empty())
      EXPECT_TRUE(said.empty()) << c.expression;
    else
      EXPECT_EQ(said, std::vector<std::string>{c.debug}) << c.expression;
  }
}

TEST_F(CryptLibrary, OtherArgumentCountsDoNothing) {
  const std::string w = wrapped(DES_KEY);
  const size_t mark = debug_mark();
  const std::string calls[] = {
      "crypt.make_key()", "crypt.make_key('" + std::string(DES_KEY) + "', 1)", "crypt.des_chunk_hex()",
      "crypt.des_chunk_hex('0123456789ABCDEF', 1)", "crypt.encrypt_pin('4111111111111111', '1234')",
      "crypt.encrypt_pin('4111111111111111', '1234', '" + w + "', 1)",
  };
  for (const std::string &c : calls) EXPECT_EQ(results(c), "") << c;
  // A key call with the wrong count leaves the key as it was.
  EXPECT_EQ(call("crypt.set_des_key('" + w + "', 0) crypt.set_des_key('" + w + "') crypt.set_des_key('" + w +
                 "', 1, 2) return crypt.des_chunk_hex('0123456789ABCDEF')"),
            "85E813540F0AB405");
  EXPECT_TRUE(crypt_debug(mark).empty());
  EXPECT_TRUE(log_records().empty());
}

// Nothing is enciphered under a key the script did not set: none yet, one
// refused since, or one of an interpreter that has gone.
TEST_F(CryptLibrary, WithoutAKeySetNothingIsEnciphered) {
  const std::string w = wrapped(DES_KEY);
  const std::string enciphered = "return crypt.des_chunk_hex('0123456789ABCDEF')";
  const struct {
    std::string refused_set;
  } refusals[] = {{"crypt.set_des_key('" + w.substr(2) + "', 0)"},
                  {"crypt.set_des_key('" + w.substr(1) + "z', 0)"},
                  {"crypt.encrypt_pin('4111111111111111', '1234', 'ABC')"}};
  for (const auto &r : refusals) {
    ASSERT_EQ(call("crypt.set_des_key('" + w + "', 0) " + enciphered), "85E813540F0AB405");
    const size_t mark = debug_mark();
    EXPECT_EQ(call(r.refused_set + " " + enciphered), "") << r.refused_set;
    EXPECT_EQ(debug_since(mark, "lcrypt : des_chunk_hex no key set").size(), 1u) << r.refused_set;
  }

  ASSERT_EQ(call("crypt.set_des_key('" + w + "', 0) " + enciphered), "85E813540F0AB405");
  scriptlet_terminate();
  scriptlet_init();
  ASSERT_NE(scriptlet_get(), nullptr);
  const size_t mark = debug_mark();
  EXPECT_EQ(call(enciphered), "") << "a new interpreter starts without the old one's key";
  EXPECT_EQ(debug_since(mark, "lcrypt : des_chunk_hex no key set").size(), 1u);
}

TEST_F(CryptLibrary, PinBlocksTakeTheTwelveAccountDigitsBeforeTheCheckDigit) {
  struct Case {
    const char *card, *pin, *clear;
  };
  const Case cases[] = {
      {"4111111111111111", "1234", "041225EEEEEEEEEE"},
      {"4111111111111110", "1234", "041225EEEEEEEEEE"},  // the check digit is not used
      {"4222222222222", "1234", "041276DDDDDDDDDD"},
      {"500000000000000009", "0000", "040000FFFFFFFFFF"},
      {"6759123456789012345", "987654321098", "0C9842024A808ACB"},
      {"5413330089020011", "86201", "0586132FF76FDFFE"},
  };
  const std::string w = wrapped(DES_KEY);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.card) + " " + c.pin);
    const std::string block = results("crypt.encrypt_pin('" + std::string(c.card) + "', '" + c.pin + "', '" + w + "')");
    ASSERT_EQ(block.size(), 16u);
    EXPECT_EQ(call("crypt.set_des_key('" + w + "', 1) return crypt.des_chunk_hex('" + block + "')"), c.clear);
  }
  // Left behind: an encryption schedule of the PIN's key, whatever was set before.
  const std::string other = wrapped("0123456789ABCDEF");
  EXPECT_EQ(call("crypt.set_des_key('" + w + "', 1) crypt.encrypt_pin('4111111111111111', 1234, '" + other +
                 "') return crypt.des_chunk_hex('4E6F772069732074')"),
            "3FA40E8A984D4815");
}

TEST_F(CryptLibrary, PinBlocksRefuseWhatIsNoPinOrCardNumber) {
  const std::string w = wrapped(DES_KEY);
  const char *const pin_refused = "lcrypt : encrypt_pin PIN refused: 4 to 12 digits";
  const char *const card_refused = "lcrypt : encrypt_pin card number refused: 13 to 19 digits";
  struct Case {
    const char *card, *pin, *debug;
  };
  const Case cases[] = {
      {"'4111111111111111'", "'123'", pin_refused},
      {"'4111111111111111'", "'1234567890123'", pin_refused},
      {"'4111111111111111'", "'12a4'", pin_refused},
      {"'4111111111111111'", "' 1234'", pin_refused},
      {"'4111111111111111'", "''", pin_refused},
      {"'4111111111111111'", "nil", pin_refused},
      {"'4111111111111111'", "{}", pin_refused},
      {"'411111111111'", "'1234'", card_refused},
      {"'41111111111111111111'", "'1234'", card_refused},
      {"'4111 1111 1111 1111'", "'1234'", card_refused},
      {"'4111-1111-1111-111'", "'1234'", card_refused},
      {"'411111111111111\\0'", "'1234'", card_refused},
      {"nil", "'1234'", card_refused},
      {"4111111", "'1234'", card_refused},
  };
  for (const Case &c : cases) {
    const std::string expression = std::string("crypt.encrypt_pin(") + c.card + ", " + c.pin + ", '" + w + "')";
    const size_t mark = debug_mark();
    EXPECT_EQ(results(expression), "") << expression;
    EXPECT_EQ(crypt_debug(mark), std::vector<std::string>{c.debug}) << expression;
  }
}

// Every record and debug line the calls left: none may show the key.
void expect_no_key_shown(size_t mark) {
  const std::string kek = KEK;
  for (size_t at = 0; at + 4 <= kek.size(); at += 4) {
    EXPECT_TRUE(debug_since(mark, kek.substr(at, 4)).empty()) << kek.substr(at, 4);
    for (const auto &record : log_records()) EXPECT_EQ(record.second.find(kek.substr(at, 4)), std::string::npos);
  }
}

TEST_F(CryptLibrary, WithoutTheKeyFileEachKeyCallRefusesAndLogsOnce) {
  const std::string w = wrapped(DES_KEY);
  ASSERT_EQ(call("crypt.set_des_key('" + w + "', 0) return 1"), "1");
  std::filesystem::remove(kek_path());
  const std::string calls[] = {
      "crypt.set_des_key('" + w + "', 0)",
      "crypt.make_key('" + std::string(DES_KEY) + "')",
      "crypt.encrypt_pin('4111111111111111', '1234', '" + w + "')",
  };
  for (const std::string &c : calls) {
    engine().advance(LOG_REPEATS_WINDOW_MS);  // else a repeat within the minute is only counted
    blob_init();
    EXPECT_EQ(results(c), "") << c;
    const auto records = log_records();
    ASSERT_EQ(records.size(), 1u) << c;
    EXPECT_EQ(records[0].second, "lcrypt : key-encryption key not configured: no file " + kek_path());
  }
  EXPECT_EQ(results("crypt.des_chunk_hex('0123456789ABCDEF')"), "") << "the refused key left none set";
  std::filesystem::remove_all(engine().data_dir() + "crypt");
  engine().advance(LOG_REPEATS_WINDOW_MS);
  blob_init();
  EXPECT_EQ(results("crypt.make_key('" + std::string(DES_KEY) + "')"), "");
  ASSERT_EQ(log_records().size(), 1u);
  EXPECT_NE(log_records()[0].second.find("not configured"), std::string::npos);
}

TEST_F(CryptLibrary, KeyFilesOthersMayReachOrThatHoldNoKeyAreRefused) {
  const std::string good = wrapped(DES_KEY);
  struct Case {
    const char *what;
    std::function<void()> make;
    const char *logged;  // null: accepted
  };
  const std::string kek = KEK;
  const std::vector<Case> cases = {
      {"group may read", [&] { write_kek(kek, 0640); }, "must be"},
      {"others may read", [&] { write_kek(kek, 0604); }, "must be"},
      {"group may write", [&] { write_kek(kek, 0620); }, "must be"},
      {"others may write", [&] { write_kek(kek, 0602); }, "must be"},
      {"a directory", [&] { std::filesystem::remove(kek_path()); std::filesystem::create_directory(kek_path()); ::chmod(kek_path().c_str(), 0700); }, "must be"},
      {"a pipe", [&] { std::filesystem::remove_all(kek_path()); ::mkfifo(kek_path().c_str(), 0600); }, "must be"},
      {"a link", [&] {
         write_kek(kek);
         std::filesystem::rename(kek_path(), kek_path() + ".real");
         std::filesystem::create_symlink(kek_path() + ".real", kek_path());
       }, "cannot be opened"},
      {"31 digits", [&] { write_kek(kek.substr(1)); }, "does not hold"},
      {"33 digits", [&] { write_kek(kek + "0"); }, "does not hold"},
      {"not hex", [&] { write_kek("G" + kek.substr(1)); }, "does not hold"},
      {"empty", [&] { write_kek(""); }, "does not hold"},
      {"long", [&] { write_kek(kek + std::string(200, ' ')); }, "does not hold"},
      {"read-only for its owner", [&] { write_kek(kek, 0400); }, nullptr},
      {"lower case, spaced, line end", [&] {
         std::string spaced;
         for (size_t i = 0; i < kek.size(); i += 8) spaced += kek.substr(i, 8) + " ";
         for (char &c : spaced) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         write_kek(spaced + "\r\n");
       }, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(kek_path());
    std::filesystem::remove(kek_path() + ".real");
    c.make();
    engine().advance(LOG_REPEATS_WINDOW_MS);  // else a repeat within the minute is only counted
    blob_init();
    const size_t mark = debug_mark();
    const std::string made = results("crypt.make_key('" + std::string(DES_KEY) + "')");
    if (!c.logged) {
      EXPECT_EQ(made, good);
      EXPECT_TRUE(log_records().empty());
      continue;
    }
    EXPECT_EQ(made, "");
    const auto records = log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].second.rfind("lcrypt : key-encryption key refused: " + kek_path(), 0), 0u) << records[0].second;
    EXPECT_NE(records[0].second.find(c.logged), std::string::npos) << records[0].second;
    expect_no_key_shown(mark);
  }
  std::filesystem::remove(kek_path() + ".real");
}

TEST_F(CryptLibrary, KeyFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
  const std::string good = wrapped(DES_KEY);
  ASSERT_EQ(::chown(kek_path().c_str(), 65534, 65534), 0);
  engine().advance(LOG_REPEATS_WINDOW_MS);
  blob_init();
  EXPECT_EQ(results("crypt.make_key('" + std::string(DES_KEY) + "')"), "");
  ASSERT_EQ(log_records().size(), 1u);
  EXPECT_NE(log_records()[0].second.find("must be a file of this process's user"), std::string::npos);
}

}  // namespace
