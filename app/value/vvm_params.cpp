#include "app/value/vvm_params.h"

#include <cstdlib>
#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/logger.h"
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "app/value/fields.h"
#include "bsp/heap.h"
#include "bsp/xprint.h"

namespace {

constexpr const char *LINE_END = "\r\n";
constexpr const char *BLANKS = " \t";
constexpr const char *OPTION_PREFIX = "vvm.";
constexpr const char *RESULT_PREFIX = "vvm.result_";
constexpr const char *FIELD_REFERENCE = "$$";
constexpr char FIELD_VALUE = '$';
constexpr char DIGITS_ONLY = '#';
constexpr const char *DEFAULT_RECORD = "data";
constexpr const char *DEFAULT_POOL = "PRINTER";
constexpr const char *POOL_PRINTED = "PRINTER";
constexpr const char *POOL_OTHER = "OTHER";
constexpr const char *POOL_PARSED = "PARSED";
constexpr int WORD_SIZE = VVM_POOL_KEY_MAX + 1;
constexpr int RECORD_PREFIX_SIZE = 64;
constexpr int INDEXED_NAME_SIZE = 96;  // "%s[%d]" of a record or reference name

struct result_name_t {
  const char *name;
  int code;
};

constexpr result_name_t result_names[] = {
    {"NONE", 0},
    {"STOCK_OK", 1},
    {"STOCK_FAIL", 2},
    {"STOCK_OUT", 3},
    {"STOCK_DECLINED", 4},
    {"LOYALTY_FAIL", 5},
    {"LOYALTY_OK", 6},
    {"LOYALTY_INVALID", 7},
    {"VOUCHER_OK", 8},
    {"VOUCHER_INVALID", 9},
    {"VOUCHER_USED", 10},
    {"VOUCHER_NETFAIL", 11},
    {"STOCK_REISSUE", 12},
    {"STOCK_NOT_FOUND", 13},
    {"LOYALTY_REDEEM_OK", 16},
    {"LOYALTY_REDEEM_FAIL", 17},
    {"LOYALTY_REDEEM_PTS_REQD", 18},
    {"LOYALTY_REDEEM_INVALID", 19},
};

struct action_name_t {
  const char *name;
  vvm_actions_t action;
};

constexpr action_name_t action_names[] = {
    {"STOCK", vaRequest}, {"REQUEST", vaRequest}, {"NOTIFY", vaNotify},
    {"BLOCK", vaBlock},   {"USED", vaUsed},       {"DISPOSE", vaDispose},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void trim_right(char *text) {
  size_t n = std::strlen(text);
  while (n > 0 && is_blank(text[n - 1])) text[--n] = '\0';
}

// Copies at most size - 1 bytes of text.
void copy_cut(char *to, size_t size, const char *text) {
  const size_t n = strnlen(text, size - 1);
  std::memcpy(to, text, n);
  to[n] = '\0';
}

long decimal(const char *text) { return std::strtol(text, nullptr, 10); }
bool flag(const char *text) { return static_cast<uint8_t>(decimal(text)) != 0; }

// The next blank-separated word of *text, cut to the word buffer; false
// when none is left.
bool next_word(const char **text, char *word) {
  const char *p = *text + std::strspn(*text, BLANKS);
  const size_t n = std::strcspn(p, BLANKS);
  if (n == 0) return false;
  copy_cut(word, WORD_SIZE, p);
  if (n < static_cast<size_t>(WORD_SIZE)) word[n] = '\0';
  *text = p + n;
  return true;
}

// Copies an option text when it fits, else logs `message`.
template <size_t N>
void set_text_option(char (&to)[N], const char *value, const char *message, const char *argument) {
  if (std::strlen(value) < N)
    std::strcpy(to, value);
  else
    logger_error(message, argument);
}

void set_option(vvm_param_block_t *block, const char *name, const char *value, char *key, int key_size) {
  vvm_opts_t *o = block->opts;
  struct flag_option {
    const char *name;
    bool vvm_opts_t::*field;
  };
  static constexpr flag_option flags[] = {
      {"vvm.request.isReversible", &vvm_opts_t::is_reversible},
      {"vvm.request.failPendingUnused", &vvm_opts_t::fail_on_pending_unused},
      {"vvm.request.isPersistent", &vvm_opts_t::is_persistent},
      {"vvm.request.isAuditable", &vvm_opts_t::is_auditable},
      {"vvm.request.isTransient", &vvm_opts_t::is_transient},
      {"vvm.request.isSecure", &vvm_opts_t::is_secure},
  };
  for (const flag_option &f : flags) {
    if (std::strcmp(name, f.name) != 0) continue;
    o->*f.field = flag(value);
    return;
  }
  if (std::strcmp(name, "vvm.request.priority") == 0) {
    o->priority = static_cast<int>(decimal(value));
  } else if (std::strcmp(name, "vvm.request.notify") == 0) {
    o->sendNotify = decimal(value) != 0;
  } else if (std::strcmp(name, "vvm.request.wait") == 0) {
    block->wait = decimal(value) != 0;
  } else if (std::strcmp(name, "vvm.vendor") == 0) {
    o->vendor = static_cast<int32_t>(decimal(value));
  } else if (std::strcmp(name, "vvm.request.timeout") == 0) {
    o->timeout = static_cast<uint32_t>(decimal(value));
  } else if (std::strcmp(name, "vvm.result_map") == 0) {
    set_text_option(o->result_field_name, value, "VVM result field name too long - %s", name);
  } else if (starts_with(name, RESULT_PREFIX)) {
    if (!set_result_code(o, name + std::strlen(RESULT_PREFIX), value))
      logger_error("VVM result code error %s=%s", name, value);
  } else if (std::strcmp(name, "vvm.key") == 0) {
    const size_t n = std::strlen(value);
    if (key && key_size > 0 && n < static_cast<size_t>(key_size))
      std::memcpy(key, value, n + 1);
    else
      logger_error("VVM key too big %d %d %s", static_cast<int>(n), key_size, value);
  } else if (std::strcmp(name, "vvm.reversal_event") == 0) {
    set_text_option(o->vvm_reversal_event, value, "VVM reversal event too big", name);
  } else if (std::strcmp(name, "vvm.request.command") == 0 || std::strcmp(name, "vvm.method") == 0) {
    set_text_option(o->vvm_cmd, value, "VVM cmd too big", name);
  } else if (std::strcmp(name, "vvm.action") == 0) {
    o->vvm_action = vaInvalid;
    for (const action_name_t &a : action_names)
      if (std::strcmp(value, a.name) == 0) o->vvm_action = a.action;
    if (o->vvm_action == vaInvalid) logger_error("Invalid vvm action - %s", value);
  } else if (std::strcmp(name, "vvm.context") == 0) {
    o->vvm_ctx = get_context(value);
    if (o->vvm_ctx == VVM_CTX_INVALID) logger_error("Invalid vvm context - %s", value);
  } else {
    logger_error("Invalid vvm field - %s", name);
  }
}

vtable_t *source_table(const char *pool_name) {
  if (std::strcmp(pool_name, POOL_PRINTED) == 0) return trandata_printed_fields();
  if (std::strcmp(pool_name, POOL_OTHER) == 0) return trandata_asynch_fields();
  return const_cast<vtable_t *>(vvm_pool_get_fields(pool_name));
}

int reference_of(const set_list_t *set_list, const char *key) {
  for (int i = 0; i < set_list->count; ++i)
    if (std::strcmp(set_list->elements[i].name, key) == 0) return i;
  return -1;
}

void forget_found(set_list_t *set_list) {
  for (int i = 0; i < set_list->count; ++i) {
    set_list->elements[i].found = -1;
    set_list->elements[i].found_value = nullptr;
  }
}

bool any_found(const set_list_t *set_list) {
  for (int i = 0; i < set_list->count; ++i)
    if (set_list->elements[i].found >= 0) return true;
  return false;
}

void emit_record(vvm_param_block_t *block, const vtable_t *section, const vtable_t *source, set_list_t *set_list,
                 int record) {
  char prefix[RECORD_PREFIX_SIZE];
  xprint_snf(prefix, sizeof prefix, "%s[%d].", set_list->recname, record);
  process_fields_in_range(block, section, source, prefix, set_list);
  forget_found(set_list);
}

// What reading a text keeps between its lines.
struct param_reader {
  vvm_param_block_t *block;
  char *key;
  int key_size;
  field_proc_state state = NORMAL;
  char pool_name[WORD_SIZE];
  vtable_t *section = nullptr;
  set_list_t set_list{};
};

void new_section(param_reader *r) {
  vtable_destroy(r->section);
  r->section = vtable_create();
  set_list_clear(&r->set_list);
  std::strcpy(r->set_list.recname, DEFAULT_RECORD);
}

void normal_line(param_reader *r, const char *name, const char *value) {
  if (std::strcmp(name, "multiitem") == 0) {
    new_section(r);
    const char *words = value;
    next_word(&words, r->set_list.recname);
    next_word(&words, r->pool_name);
    r->state = FIELDLIST;
    return;
  }
  if (std::strcmp(name, "arrayitem") == 0) {
    new_section(r);
    const char *words = value;
    char field[WORD_SIZE];
    if (next_word(&words, r->set_list.recname) && next_word(&words, r->pool_name) && next_word(&words, field))
      set_list_add(&r->set_list, field);
    process_multi_field_list(r->block, r->section, &r->set_list, r->pool_name, true);
    return;
  }
  if (std::strcmp(name, "vvm.result_map") == 0) {
    r->state = RESULTMAP;
    if (!r->block->opts->result_field_map) r->block->opts->result_field_map = vtable_create();
  }
  process_field(r->block, "", name, value, r->key, r->key_size);
}

void field_list_line(param_reader *r, const char *name, const char *value) {
  if (std::strcmp(name, "multiend") == 0) {
    process_multi_field_list(r->block, r->section, &r->set_list, r->pool_name, false);
    r->state = NORMAL;
    return;
  }
  list_add_clean(r->section, nullptr, name, value, false);
  if (starts_with(value, FIELD_REFERENCE)) set_list_add(&r->set_list, value + std::strlen(FIELD_REFERENCE));
}

// RESULT_NAME=value maps the response value to that result.
void result_map_line(param_reader *r, const char *name, const char *value) {
  if (std::strcmp(name, "vvm.result_map") == 0) {
    r->state = NORMAL;
    return;
  }
  const int code = get_result_code_by_name(name);
  if (code < 0) {
    logger_error("VVM result map name unknown - %s", name);
    return;
  }
  if (code != 0) list_add_clean(r->block->opts->result_field_map, nullptr, value, name, false);
}

}  // namespace

vvm_param_block_t *make_param_block(const uint8_t *text, uint32_t length, char *key, int key_size, int32_t vendor,
                                    int32_t product) {
  if ((!text && length) || length > VVM_PARAM_TEXT_MAX) return nullptr;
  vvm_param_block_t *block = vvm_param_block_create();
  if (!block) return nullptr;
  auto *copy = static_cast<char *>(heap_alloc(length + 1, HEAP_TAG));
  if (!copy) {
    vvm_param_block_destroy(block);
    return nullptr;
  }
  if (length) std::memcpy(copy, text, length);
  copy[length] = '\0';
  block->vendor = vendor;
  block->product = product;

  param_reader r{block, key, key_size};
  std::strcpy(r.pool_name, DEFAULT_POOL);
  std::strcpy(r.set_list.recname, DEFAULT_RECORD);
  char *context = nullptr;
  for (char *line; (line = rosstok(copy, LINE_END, &context)) != nullptr;) {
    line += std::strspn(line, BLANKS);
    if (!*line) continue;
    const char *value = "";
    if (char *equals = std::strchr(line, '=')) {
      *equals = '\0';
      value = equals + 1 + std::strspn(equals + 1, BLANKS);
      trim_right(equals + 1);
    }
    trim_right(line);
    if (!*line) continue;
    switch (r.state) {
      case NORMAL: normal_line(&r, line, value); break;
      case FIELDLIST: field_list_line(&r, line, value); break;
      case RESULTMAP: result_map_line(&r, line, value); break;
    }
  }
  heap_free(copy, HEAP_TAG);
  vtable_destroy(r.section);
  set_list_clear(&r.set_list);
  return block;
}

void process_field(vvm_param_block_t *block, const char *prefix, const char *name, const char *value, char *key,
                   int key_size) {
  if (!block || !name || !name[0] || !value) return;
  char cut[VVM_VALUE_MAX + 1];
  copy_cut(cut, sizeof cut, value);
  if (cut[0] == FIELD_VALUE) {
    char field[VVM_VALUE_MAX];
    lookup_field_value(cut + 1, nullptr, field, sizeof field, 0);
    std::strcpy(cut, field);
  }
  if (starts_with(name, OPTION_PREFIX))
    set_option(block, name, cut, key, key_size);
  else
    list_add_clean(block->params, prefix, name, cut, false);
}

void process_multi_field_list(vvm_param_block_t *block, const vtable_t *section, set_list_t *set_list,
                              const char *pool_name, bool array) {
  if (!block || !set_list || set_list->count == 0 || !pool_name) return;
  const set_list_element_t &first = set_list->elements[0];
  char name[INDEXED_NAME_SIZE];
  if (std::strcmp(pool_name, POOL_PARSED) == 0) {
    if (!array) return;
    for (int i = 0; const char *line = tranlines_getutf8(i); ++i) {
      xprint_snf(name, sizeof name, "%s[%d]", first.name, i);
      list_add_clean(block->params, nullptr, name, line, false);
    }
    return;
  }
  const vtable_t *source = source_table(pool_name);
  if (!source) return;
  if (!array) {
    process_table(source, block, section, set_list);
    return;
  }
  int k = 0;
  for (const vtable_object_t *e = source->head; e; e = e->next) {
    if (std::strcmp(e->key, first.name) != 0) continue;
    xprint_snf(name, sizeof name, "%s[%d]", set_list->recname, k++);
    list_add_clean(block->params, nullptr, name, e->utf8, first.modifier == DIGITS_ONLY);
  }
}

// A record ends where one of its references is seen again.
bool process_table(const vtable_t *source, vvm_param_block_t *block, const vtable_t *section, set_list_t *set_list) {
  if (!source || !block || !set_list) return false;
  forget_found(set_list);
  int record = 0;
  int index = 0;
  for (const vtable_object_t *e = source->head; e; e = e->next, ++index) {
    const int ref = reference_of(set_list, e->key);
    if (ref < 0) continue;
    if (set_list->elements[ref].found >= 0) emit_record(block, section, source, set_list, record++);
    set_list->elements[ref].found = index;
    set_list->elements[ref].found_value = e->utf8;
  }
  if (any_found(set_list)) emit_record(block, section, source, set_list, record++);
  return record > 0;
}

// The n-th "$$" entry of the section reads the n-th reference; references
// beyond those held add nothing.
void process_fields_in_range(vvm_param_block_t *block, const vtable_t *section, const vtable_t *source,
                             const char *prefix, const set_list_t *set_list) {
  if (!block || !section || !source || !set_list) return;
  int ref = 0;
  for (const vtable_object_t *e = section->head; e; e = e->next) {
    if (!starts_with(e->utf8, FIELD_REFERENCE)) {
      process_field(block, prefix, e->key, e->utf8, nullptr, 0);
      continue;
    }
    const int n = ref++;
    if (n >= set_list->count) continue;
    const set_list_element_t &element = set_list->elements[n];
    if (element.found >= 0 && element.found_value)
      list_add_clean(block->params, prefix, e->key, element.found_value, element.modifier == DIGITS_ONLY);
  }
}

void list_add_clean(vtable_t *table, const char *prefix, const char *name, const char *value, bool digits) {
  if (!table || !name || !value || vtable_size(table) >= VVM_PARAMS_MAX) return;
  if (!prefix) prefix = "";
  name += std::strspn(name, BLANKS);
  value += std::strspn(value, BLANKS);
  const size_t prefix_len = std::strlen(prefix);
  size_t name_len = std::strlen(name);
  size_t value_len = std::strlen(value);
  while (name_len > 0 && is_blank(name[name_len - 1])) --name_len;
  while (value_len > 0 && is_blank(value[value_len - 1])) --value_len;
  const size_t key_size = prefix_len + name_len + 1;
  auto *key = static_cast<char *>(heap_alloc(static_cast<uint32_t>(key_size + value_len + 1), HEAP_TAG));
  if (!key) return;
  char *text = key + key_size;
  std::memcpy(key, prefix, prefix_len);
  std::memcpy(key + prefix_len, name, name_len);
  key[key_size - 1] = '\0';
  std::memcpy(text, value, value_len);
  text[value_len] = '\0';
  if (text[0] == '"') dequote(text);
  if (digits) extract_digits(text);
  vtable_add_utf8(table, key, text);
  heap_free(key, HEAP_TAG);
}

void set_list_clear(set_list_t *set_list) {
  if (!set_list) return;
  for (int i = 0; i < set_list->count; ++i) {
    heap_free(set_list->elements[i].name, HEAP_TAG);
    set_list->elements[i] = {};
  }
  set_list->count = 0;
}

void set_list_add(set_list_t *set_list, const char *name) {
  if (!set_list || !name || set_list->count >= SET_LIST_MAX) return;
  size_t n = std::strlen(name);
  const bool digits = n > 0 && name[n - 1] == DIGITS_ONLY;
  if (digits) --n;
  auto *copy = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n + 1), HEAP_TAG));
  if (!copy) return;
  std::memcpy(copy, name, n);
  copy[n] = '\0';
  set_list->elements[set_list->count++] = {copy, static_cast<uint8_t>(digits ? DIGITS_ONLY : 0), -1, nullptr};
}

void dequote(char *text) {
  if (!text) return;
  char *w = text;
  bool quoted = false;
  for (const char *r = text; *r; ++r) {
    char c = *r;
    if (!quoted) {
      if (c == '"')
        quoted = true;
      else
        *w++ = c;
      continue;
    }
    if (c == '"') {
      quoted = false;
      continue;
    }
    if (c == '\\') {
      if (!r[1]) break;  // a backslash at the very end escapes nothing
      c = *++r;
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
    }
    *w++ = c;
  }
  *w = '\0';
}

int get_result_code_by_name(const char *name) {
  if (!name) return -1;
  for (const result_name_t &r : result_names)
    if (std::strcmp(name, r.name) == 0) return r.code;
  return -1;
}

// An unknown name is refused like NONE: it never becomes a code.
bool set_result_code(vvm_opts_t *opts, const char *which, const char *name) {
  const int code = get_result_code_by_name(name);
  if (!opts || !which || code <= 0) return false;
  if (std::strcmp(which, "ok") == 0)
    opts->result_ok = static_cast<uint8_t>(code);
  else if (std::strcmp(which, "fail") == 0)
    opts->result_fail = static_cast<uint8_t>(code);
  else if (std::strcmp(which, "tx_fail") == 0)
    opts->result_tx_fail = static_cast<uint8_t>(code);
  else
    logger_error("Invalid option: %s", which);
  return true;
}

vvm_pool_context_t get_context(const char *text) {
  if (!text) return VVM_CTX_INVALID;
  if (std::strcmp(text, "STOCK") == 0) return VVM_CTX_STOCK;
  if (std::strcmp(text, "VOUCHER") == 0) return VVM_CTX_VOUCHER_REDEEM;
  if (std::strcmp(text, "LOYALTY") == 0) return VVM_CTX_LOYALTY_ENQUIRY;
  if (std::strcmp(text, "REDEEM") == 0) return VVM_CTX_LOYALTY_REDEEM;
  return VVM_CTX_INVALID;
}

int get_reason(const char *) { return -1; }
