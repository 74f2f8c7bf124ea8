// `crypt`: DES of single blocks and PIN blocks under keys that scripts hold
// only wrapped, TEA-enciphered under the key-encryption key. That key is a
// file of the data directory, read at each use and cleared after it; a
// wrapped key is unwrapped only into the schedule. Nothing here writes key
// bytes, PINs or card numbers to the log or the debug channel.
#include <cerrno>
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/lcrypt.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"

namespace {

// 32 hexadecimal digits: the 16 key bytes in order, each four a
// little-endian word of the TEA key.
constexpr const char *KEK_FILE = "crypt/kek";
constexpr int KEK_SIZE = 16;

constexpr size_t BLOCK_DIGITS = 2 * DES_BLOCK_SIZE;
constexpr size_t PIN_MIN = 4, PIN_MAX = 12;
constexpr size_t CARD_MIN = 13, CARD_MAX = 19;
constexpr size_t ACCOUNT_DIGITS = 12;  // the rightmost ones before the check digit

des_schedule ks;  // the key set last, shared by every script until the interpreter goes
bool key_set = false;
uint8_t work[DES_BLOCK_SIZE];  // the block in hand

void forget_key() {
  secret_wipe(&ks, sizeof ks);
  key_set = false;
}

// 16 digits of either case into 8 bytes; false at any other character.
bool read_block(const char *text, uint8_t *block) {
  for (size_t i = 0; i < BLOCK_DIGITS; ++i) {
    const int v = hex_digit_value(text[i]);
    if (v < 0) return false;
    block[i / 2] = static_cast<uint8_t>(i % 2 ? block[i / 2] | v : v << 4);
  }
  return true;
}

void push_block(lua_State *L, const uint8_t *block) {
  static const char digits[] = "0123456789ABCDEF";
  char text[BLOCK_DIGITS];
  for (int i = 0; i < DES_BLOCK_SIZE; ++i) {
    text[2 * i] = digits[block[i] >> 4];
    text[2 * i + 1] = digits[block[i] & 0xF];
  }
  lua_pushlstring(L, text, sizeof text);
  secret_wipe(text, sizeof text);
}

// A TEA block is two little-endian words.
void block_to_words(const uint8_t *block, uint32_t *words) {
  for (int w = 0; w < 2; ++w)
    words[w] = static_cast<uint32_t>(block[4 * w]) | static_cast<uint32_t>(block[4 * w + 1]) << 8 |
               static_cast<uint32_t>(block[4 * w + 2]) << 16 | static_cast<uint32_t>(block[4 * w + 3]) << 24;
}

void words_to_block(const uint32_t *words, uint8_t *block) {
  for (int i = 0; i < DES_BLOCK_SIZE; ++i) block[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
}

// The key-encryption key as TEA takes it. Without one to use, false and one
// error logged that says why and where the key is looked for.
bool load_kek(uint32_t *kek) {
  char path[SLAVE_PATH_MAX];
  if (!slave_expanddataname(KEK_FILE, path, sizeof path)) {
    logger_error("lcrypt : key-encryption key not configured: the data directory's path is too long for %s", KEK_FILE);
    return false;
  }
  uint8_t key[KEK_SIZE];
  int error = 0;
  const key_file_status status = key_file_read(path, key, sizeof key, &error);
  switch (status) {
    case key_file_status::ok:
      block_to_words(key, kek);
      block_to_words(key + DES_BLOCK_SIZE, kek + 2);
      break;
    case key_file_status::missing:
      logger_error("lcrypt : key-encryption key not configured: no file %s", path);
      break;
    case key_file_status::unopenable:
      logger_error("lcrypt : key-encryption key refused: %s cannot be opened (%s)", path, std::strerror(error));
      break;
    case key_file_status::exposed:
      logger_error("lcrypt : key-encryption key refused: %s must be a file of this process's user "
                   "that no group or other user may read or write",
                   path);
      break;
    case key_file_status::unreadable:
      logger_error("lcrypt : key-encryption key refused: %s cannot be read (%s)", path, std::strerror(error));
      break;
    case key_file_status::malformed:
      logger_error("lcrypt : key-encryption key refused: %s does not hold 32 hexadecimal digits", path);
      break;
  }
  secret_wipe(key, sizeof key);
  return status == key_file_status::ok;
}

// Schedules the key that `text` (16 hex digits) wraps. On any refusal no key
// is left set, so that nothing is enciphered under a key other than the one
// the script asked for.
bool set_key(const char *text, bool decrypt, const char *caller) {
  forget_key();
  uint8_t key[DES_KEY_SIZE];
  if (!read_block(text, key)) {
    debug_write(0, "lcrypt : %s hex error\r\n", caller);
    secret_wipe(key, sizeof key);
    return false;
  }
  uint32_t kek[KEK_SIZE / 4];
  if (!load_kek(kek)) {
    secret_wipe(key, sizeof key);
    return false;
  }
  uint32_t words[2];
  block_to_words(key, words);
  tea_decipher(words, words, kek);
  words_to_block(words, key);
  deskey(ks, key, decrypt);
  key_set = true;
  secret_wipe(kek, sizeof kek);
  secret_wipe(words, sizeof words);
  secret_wipe(key, sizeof key);
  return true;
}

// A text of `length` digits only, within the bounds.
bool digits_only(const char *text, size_t length, size_t least, size_t most) {
  if (!text || length < least || length > most) return false;
  for (size_t i = 0; i < length; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

void set_nibble(uint8_t *field, size_t index, unsigned value) {
  uint8_t &byte = field[index / 2];
  byte = static_cast<uint8_t>(index % 2 ? (byte & 0xF0) | value : (byte & 0x0F) | value << 4);
}

// The decrypt flag: a number (or a text of one) other than 0, or true.
bool decrypt_arg(lua_State *L, int index) {
  if (lua_type(L, index) == LUA_TBOOLEAN) return lua_toboolean(L, index) != 0;
  return script_int_arg(L, index, 0) != 0;
}

int set_des_key(lua_State *L) {
  if (lua_gettop(L) != 2) return 0;
  size_t length = 0;
  const char *text = script_text_arg(L, 1, &length);
  if (!text || length != BLOCK_DIGITS) {
    forget_key();
    return 0;
  }
  set_key(text, decrypt_arg(L, 2), "set_des_key");
  return 0;
}

int des_chunk_hex(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  size_t length = 0;
  const char *text = script_text_arg(L, 1, &length);
  if (!text || length != BLOCK_DIGITS) {
    debug_write(0, "lcrypt : des_chunk_hex length error (%d)\r\n", text ? length : 0);
    return 0;
  }
  int results = 0;
  if (!read_block(text, work)) {
    debug_write(0, "lcrypt : des_chunk_hex hex error\r\n");
  } else if (!key_set) {
    debug_write(0, "lcrypt : des_chunk_hex no key set\r\n");
  } else {
    des(ks, work);
    push_block(L, work);
    results = 1;
  }
  secret_wipe(work, sizeof work);
  return results;
}

int make_key(lua_State *L) {
  if (lua_gettop(L) != 1) return 0;
  size_t length = 0;
  const char *text = script_text_arg(L, 1, &length);
  if (!text || length != BLOCK_DIGITS) {
    debug_write(0, "lcrypt : make key error (%d)\r\n", text ? length : 0);
    return 0;
  }
  uint8_t key[DES_KEY_SIZE];
  uint32_t kek[KEK_SIZE / 4];
  int results = 0;
  if (!read_block(text, key)) {
    debug_write(0, "lcrypt : make key hex error\r\n");
  } else if (load_kek(kek)) {
    uint32_t words[2];
    block_to_words(key, words);
    tea_encipher(words, words, kek);
    words_to_block(words, key);
    push_block(L, key);
    results = 1;
    secret_wipe(words, sizeof words);
  }
  secret_wipe(kek, sizeof kek);
  secret_wipe(key, sizeof key);
  return results;
}

// An ISO 9564-1 format 0 PIN block: the PIN field (0, the PIN's length, its
// digits, then F) XOR the account field (four zeros, then the card number's
// twelve rightmost digits before its check digit), enciphered.
int encrypt_pin(lua_State *L) {
  if (lua_gettop(L) != 3) return 0;
  size_t wrapped_length = 0;
  const char *wrapped = script_text_arg(L, 3, &wrapped_length);
  if (!wrapped || wrapped_length != BLOCK_DIGITS) {
    forget_key();
    debug_write(0, "lcrypt : encrypt_pin key length error (%d)\r\n", wrapped ? wrapped_length : 0);
    return 0;
  }
  if (!set_key(wrapped, false, "encrypt_pin")) return 0;
  size_t card_length = 0, pin_length = 0;
  const char *card = script_text_arg(L, 1, &card_length);
  const char *pin = script_text_arg(L, 2, &pin_length);
  if (!digits_only(pin, pin_length, PIN_MIN, PIN_MAX)) {
    debug_write(0, "lcrypt : encrypt_pin PIN refused: 4 to 12 digits\r\n");
    return 0;
  }
  if (!digits_only(card, card_length, CARD_MIN, CARD_MAX)) {
    debug_write(0, "lcrypt : encrypt_pin card number refused: 13 to 19 digits\r\n");
    return 0;
  }
  uint8_t pin_field[DES_BLOCK_SIZE], account_field[DES_BLOCK_SIZE] = {};
  std::memset(pin_field, 0xFF, sizeof pin_field);
  set_nibble(pin_field, 0, 0);
  set_nibble(pin_field, 1, static_cast<unsigned>(pin_length));
  for (size_t i = 0; i < pin_length; ++i) set_nibble(pin_field, 2 + i, pin[i] - '0');
  const char *account = card + card_length - 1 - ACCOUNT_DIGITS;
  for (size_t i = 0; i < ACCOUNT_DIGITS; ++i) set_nibble(account_field, 4 + i, account[i] - '0');
  for (int i = 0; i < DES_BLOCK_SIZE; ++i) work[i] = pin_field[i] ^ account_field[i];
  des(ks, work);
  push_block(L, work);
  secret_wipe(pin_field, sizeof pin_field);
  secret_wipe(account_field, sizeof account_field);
  secret_wipe(work, sizeof work);
  return 1;
}

const luaL_Reg functions[] = {
    {"set_des_key", set_des_key}, {"des_chunk_hex", des_chunk_hex}, {"make_key", make_key},
    {"encrypt_pin", encrypt_pin}, {nullptr, nullptr},
};

}  // namespace

int lcrypt_register(lua_State *L) {
  lcrypt_terminate();  // a new interpreter starts without a key
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}

void lcrypt_terminate() {
  forget_key();
  secret_wipe(work, sizeof work);
}
