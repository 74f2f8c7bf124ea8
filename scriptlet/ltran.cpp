// `tran`: the transaction: its fields, the host's persistent values, the
// receipt's lines, value-pool results, products, and the filter's print and
// suppression controls.
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/script_args.h"
#include "scriptlet/script_refusal.h"

namespace {

constexpr int FIELD_READ_SIZE = 512;        // a field read, its NUL counted
constexpr int DEFAULT_INSTANCE = -1;        // tran.set: the first, or for a removal every instance
constexpr uint16_t PRODUCT_TEXT_SIZE = 64;  // a product field's text: 63 characters and the 0
constexpr uint16_t PRODUCT_LABEL_SIZE = 5;  // its label: 4 characters and the 0

// A text stored in the transaction data is measured, copied and held in
// UTF-8 and in UCS-2, about 2.2 ns a byte (bench/work_meter_bench): charged
// as three bytes that a C loop handles (8 of those to an instruction).
constexpr size_t STORED_BYTE_CHARGE = 3 * LUAI_CHARGEBYTE;

// Nothing, or false and the reason when the transaction data refused.
int set(lua_State *L) {
  if (lua_gettop(L) < 2) return 0;
  size_t name_length = 0, value_length = 0;
  const char *name = script_text_arg(L, 1, &name_length);
  if (!name) return 0;
  const char *value = script_text_arg(L, 2, &value_length);
  // nil or an empty text removes; any other kind of value is no text at all.
  if (!value && !lua_isnil(L, 2)) return 0;
  if (value && !*value) value = nullptr;
  const trandata_result status = trandata_put_utf8_utf8(name, value, script_int_arg(L, 3, 1) != 0,
                                                        script_int_arg(L, 4, 0) != 0,
                                                        script_int_arg(L, 5, DEFAULT_INSTANCE));
  if (status != TRANDATA_DONE) return script_refuse(L, "tran.set", trandata_refusal());
  lua_charge(L, (name_length + (value ? value_length : 0)) * STORED_BYTE_CHARGE);
  return 0;
}

// Nothing at all, not even nil, for a field without a value.
int get(lua_State *L) {
  const char *name = script_text_arg(L, 1);
  if (!name) return 0;
  char value[FIELD_READ_SIZE];
  if (!lookup_field_value(name, nullptr, value, sizeof value, script_int_arg(L, 2, 0))) return 0;
  lua_pushstring(L, value);
  return 1;
}

// Nothing, or false and the reason when refused. The host's file is
// counted where the host is called.
int set_persistent(lua_State *L) {
  size_t name_length = 0, value_length = 0;
  const char *name = script_text_arg(L, 1, &name_length);
  const char *value = script_text_arg(L, 2, &value_length);
  if (!name || !value) return 0;
  if (trandata_put_persistent_utf8_utf8(name, value) != TRANDATA_DONE)
    return script_refuse(L, "tran.set_persistent", trandata_refusal());
  lua_charge(L, (name_length + value_length) * STORED_BYTE_CHARGE);
  return 0;
}

void push_text_or_nil(lua_State *L, const char *text) {
  if (text)
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
}

int get_persistent(lua_State *L) {
  const char *name = script_text_arg(L, 1);
  push_text_or_nil(L, name ? trandata_get_persistent_utf8(name, 0) : nullptr);
  return 1;
}

bool flag_arg(lua_State *L) { return lua_gettop(L) < 1 || lua_toboolean(L, 1); }

int force_print(lua_State *L) {
  filterForcePrint(flag_arg(L));
  return 0;
}

int force_suppress(lua_State *L) {
  filterForceSuppress(flag_arg(L));
  return 0;
}

int force_duplicate(lua_State *) {
  receiptFlagDuplicate();
  return 0;
}

int no_effect(lua_State *) { return 0; }

// Levels are matched exactly; none means OTHER.
int rollback(lua_State *L) {
  const char *level = lua_isnoneornil(L, 1) ? "OTHER" : lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : "";
  if (std::strcmp(level, "OTHER") == 0) {
    clearNonPrintTriggers();
  } else if (std::strcmp(level, "PRINTED") == 0) {
    clearPrintTriggers();
  } else if (std::strcmp(level, "PRINTED_DATA") == 0) {
    trandata_clear_receipt();
  } else if (std::strcmp(level, "ALL") == 0) {
    clearNonPrintTriggers();
    clearPrintTriggers();
    trandata_clear();
  }
  return 0;
}

int vvm_result(lua_State *L) {
  const char *key = script_text_arg(L, 1);
  lua_pushinteger(L, key ? vvm_pool_getresult(key) : -1);
  return 1;
}

int vvm_set_result(lua_State *L) {
  const char *key = script_text_arg(L, 1);
  const char *result = script_text_arg(L, 2);
  if (key && result) vvm_pool_setresult(key, result);
  return 0;
}

int cancel_doc(lua_State *) {
  filter_cancel_doc();
  return 0;
}

int is_suppressed(lua_State *L) {
  lua_pushboolean(L, filter_output_suppressed());
  return 1;
}

int is_receipt(lua_State *L) {
  lua_pushboolean(L, filter_is_receipt());
  return 1;
}

int get_line(lua_State *L) {
  push_text_or_nil(L, lua_isnumber(L, 1) ? tranlines_getutf8(script_int_arg(L, 1)) : nullptr);
  return 1;
}

int barcode_resolved(lua_State *L) {
  size_t length = 0;
  if (const char *code = script_text_arg(L, 1, &length))
    devmgr_handleScannerData(reinterpret_cast<const uint8_t *>(code), static_cast<int>(length), true);
  return 0;
}

int vvm_used(lua_State *L) {
  if (lua_gettop(L) < 2) return 0;
  if (const char *key = script_text_arg(L, 1)) vvm_pool_set_usage(key, script_int_arg(L, 2) != 0);
  return 0;
}

// One table of entries in table order, each a table of the single pair name -> value.
void push_field_list(lua_State *L, const vtable_t *table) {
  lua_createtable(L, vtable_size(table), 0);
  vtable_entry_t entry;
  void *ctx = nullptr;
  for (int i = 1; vtable_next(table, &entry, &ctx) == 0; ++i) {
    lua_createtable(L, 0, 1);
    lua_pushstring(L, entry.utf8);
    lua_setfield(L, -2, entry.key);
    lua_rawseti(L, -2, i);
  }
}

int get_fields(lua_State *L) {
  lua_createtable(L, 0, 2);
  push_field_list(L, trandata_printed_fields());
  lua_setfield(L, -2, "printer");
  push_field_list(L, trandata_asynch_fields());
  lua_setfield(L, -2, "other");
  return 1;
}

int enable_product_scan(lua_State *L) {
  filter_scan_enable(script_int_arg(L, 1, 1) != 0);
  return 0;
}

int product_scan_enabled(lua_State *L) {
  lua_pushinteger(L, filter_product_scanning() ? 1 : 0);
  return 1;
}

// The fields of a product: text keys with text values, in traversal order,
// each as the next field, up to the fields a product holds; a table that
// holds none, or no table, gives an empty product. Nothing here allocates
// in the interpreter, so no memory error can leave the product's texts
// behind. Gives the entries looked at.
size_t fill_product(lua_State *L, RESULTREC *product) {
  if (!lua_istable(L, 1)) return 0;
  int field = 0;
  size_t looked_at = 0;
  lua_pushnil(L);
  while (field < PARSER_MAX_FIELDS && lua_next(L, 1) != 0) {
    ++looked_at;
    char number[12];
    const char *value = nullptr;
    if (lua_type(L, -1) == LUA_TSTRING) {
      value = lua_tostring(L, -1);
    } else if (lua_type(L, -1) == LUA_TNUMBER) {  // turned into text here: lua_next needs the table as it was
      xprint_snf(number, sizeof number, "%ld", static_cast<long>(lua_tointeger(L, -1)));
      value = number;
    }
    if (value && lua_type(L, -2) == LUA_TSTRING) {
      xwchar_t text[PRODUCT_TEXT_SIZE];
      xwchar_t label[PRODUCT_LABEL_SIZE];
      utf8_to_ucs2z(value, text, PRODUCT_TEXT_SIZE);  // cut to size
      utf8_to_ucs2z(lua_tostring(L, -2), label, PRODUCT_LABEL_SIZE);
      savefield(text, PRODUCT_TEXT_SIZE - 1, label, 0, 0, field++, product);
    }
    lua_pop(L, 1);
  }
  if (field == PARSER_MAX_FIELDS) lua_pop(L, 1);  // the key where the walk stopped
  return looked_at;
}

// Nothing, or false and the reason when the transaction data refused the
// product's fields.
int add_product(lua_State *L) {
  if (lua_gettop(L) < 1) return 0;
  RESULTREC product{};
  const size_t looked_at = fill_product(L, &product);
  const trandata_result status = filter_saveProduct(&product);
  clearResultRec(&product);
  if (status == TRANDATA_FULL) script_log_refusal("tran.add_product", trandata_refusal());
  lua_charge(L, looked_at * LUAI_CHARGESTEP);
  return status == TRANDATA_FULL ? script_push_refusal(L, trandata_refusal()) : 0;
}

const luaL_Reg functions[] = {
    {"set", set},
    {"get", get},
    {"set_persistent", set_persistent},
    {"get_persistent", get_persistent},
    {"force_print", force_print},
    {"force_suppress", force_suppress},
    {"force_duplicate", force_duplicate},
    {"loyalty_id", no_effect},
    {"loyalty_pts", no_effect},
    {"rollback", rollback},
    {"vvm_result", vvm_result},
    {"vvm_set_result", vvm_set_result},
    {"cancel_doc", cancel_doc},
    {"is_suppressed", is_suppressed},
    {"is_receipt", is_receipt},
    {"get_line", get_line},
    {"barcode_resolved", barcode_resolved},
    {"vvm_used", vvm_used},
    {"get_fields", get_fields},
    {"enable_product_scan", enable_product_scan},
    {"product_scan_enabled", product_scan_enabled},
    {"add_product", add_product},
    {nullptr, nullptr},
};

}  // namespace

int ltran_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
