// `print`: print jobs queued by scripts, a few questions to the receipt
// filter, debug text, and text the host renders. The global `print` is this
// table: the base library's function of that name is gone.
#include <cstring>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/script_args.h"

namespace {

constexpr int JOB_ITEMS_MAX = 16;
constexpr int LIST_KEY_LAST = 15;  // print.objects takes the keys 0 to 15

// An action list of block and stream items, as triggers write them.
class job_list {
 public:
  void add_block(uint16_t id) {
    uint8_t *item = next(TA_BLOCK_ITEM_SIZE);
    item[0] = taAfterBlock;
    put_le16(item + 1, id);
    item[3] = 0;
  }
  void add_stream(uint32_t stream) {
    uint8_t *item = next(TA_STREAM_ITEM_SIZE);
    item[0] = taAfterBlockStrm;
    put_le32(item + 1, stream);
    item[5] = 0;
  }
  const uint8_t *bytes() {
    put_le16(bytes_, static_cast<uint16_t>(used_));
    bytes_[TRIGACTIONS_HEADER_SIZE + used_] = 0;
    return bytes_;
  }

 private:
  uint8_t *next(uint32_t size) {
    uint8_t *item = bytes_ + TRIGACTIONS_HEADER_SIZE + used_;
    used_ += size;
    return item;
  }
  uint8_t bytes_[TRIGACTIONS_HEADER_SIZE + JOB_ITEMS_MAX * TA_STREAM_ITEM_SIZE + 1] = {};
  uint32_t used_ = 0;
};

// "#12": the remote stream 12.
uint32_t stream_number(const char *reference) {
  uint32_t n = 0;
  for (const char *p = reference + 1; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
  return n;
}

// A reference of a job: a stream ("#n") or a block's GUID; unknown GUIDs
// are left out.
void add_reference(job_list &job, const char *reference, bool trace) {
  if (reference[0] == '#') {
    const uint32_t stream = stream_number(reference);
    if (trace) logger_trace("Script: Queue stream %ld %s\n", stream, reference);
    job.add_stream(stream);
    return;
  }
  const int id = find_guid(reference);
  if (id == 0) return;
  if (trace) logger_trace("Script: Queue block %ld %s\n", id, reference);
  job.add_block(static_cast<uint16_t>(id));
}

bool table_or_nil(lua_State *L, int index) { return lua_istable(L, index) || lua_isnil(L, index); }

// The job's parameters from a script table: text or number keys, string
// values (non-empty ones only, unless `every_string`). Null when a value
// could not be stored.
vtable_t *make_params(lua_State *L, int index, bool every_string) {
  vtable_t *params = vtable_create();
  if (!params || !lua_istable(L, index)) return params;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    const int key_type = lua_type(L, -2);
    size_t length = 0;
    if ((key_type == LUA_TSTRING || key_type == LUA_TNUMBER) && lua_type(L, -1) == LUA_TSTRING) {
      const char *value = lua_tolstring(L, -1, &length);
      if (every_string || length > 0) {
        lua_pushvalue(L, -2);  // a copy: converting the key in place would upset lua_next
        const int stored = vtable_set_utf8(params, lua_tostring(L, -1), value, 0);
        lua_pop(L, 1);
        if (stored < 0) {
          lua_pop(L, 2);
          vtable_destroy(params);
          return nullptr;
        }
      }
    }
    lua_pop(L, 1);
  }
  return params;
}

// False when the job was refused.
bool queue(const uint8_t *actions, vtable_t *params, bool immediate) {
  const bool queued = receiptAddJob(actions, params, immediate);  // copies both
  vtable_destroy(params);
  return queued;
}

int push_boolean(lua_State *L, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  return 1;
}

int guid(lua_State *L) {
  const int count = lua_gettop(L);
  if (count < 2 || !table_or_nil(L, 1)) {
    logger_error("GUID %s : print.guid expects table or NULL for first parameter", scriptlet_current_script());
    return push_boolean(L, false);
  }
  vtable_t *params = make_params(L, 1, false);
  if (!params) return push_boolean(L, false);
  const bool immediate = lua_toboolean(L, 2) != 0;
  job_list job;
  int references = 0;
  for (int i = 3; i <= count && references < JOB_ITEMS_MAX; ++i) {
    if (const char *reference = script_text_arg(L, i)) {
      add_reference(job, reference, true);
      ++references;
    }
  }
  if (references == 0) {
    vtable_destroy(params);
    return push_boolean(L, false);
  }
  return push_boolean(L, queue(job.bytes(), params, immediate));
}

int objects(lua_State *L) {
  if (lua_gettop(L) != 3 || !table_or_nil(L, 1) || !lua_istable(L, 3)) return push_boolean(L, false);
  vtable_t *params = make_params(L, 1, true);
  if (!params) return push_boolean(L, false);
  job_list job;
  int references = 0;
  for (int key = 0; key <= LIST_KEY_LAST; ++key) {
    lua_rawgeti(L, 3, key);
    if (lua_type(L, -1) == LUA_TSTRING) {
      add_reference(job, lua_tostring(L, -1), false);
      ++references;
    }
    lua_pop(L, 1);
  }
  if (references == 0) {
    vtable_destroy(params);
    return push_boolean(L, false);
  }
  return push_boolean(L, queue(job.bytes(), params, lua_toboolean(L, 2) != 0));
}

int string(lua_State *L) {
  if (const char *text = script_text_arg(L, 1)) debug_write(0, "SCRIPT: %s", text);
  return 0;
}

int debug(lua_State *L) {
  const char *text = script_text_arg(L, 1);
  if (!text) return 0;
  if (std::strncmp(text, "LOG:", 4) == 0) logger_log_f(LOG_TRACE, "%s", text);
  debug_write(0, "DEBUG: %s\n", text);
  return 0;
}

// Whether the first text begins with the second; false unless given two.
int test(lua_State *L) {
  size_t length = 0, prefix_length = 0;
  const char *text = lua_gettop(L) == 2 ? script_text_arg(L, 1, &length) : nullptr;
  const char *prefix = text ? script_text_arg(L, 2, &prefix_length) : nullptr;
  return push_boolean(L, prefix && prefix_length <= length && std::memcmp(text, prefix, prefix_length) == 0);
}

int clear_feeds(lua_State *) {
  filter_clear_feed_buffer();
  return 0;
}

int has_printed(lua_State *L) { return push_boolean(L, filter_data_printed()); }
int voucher_after_receipt(lua_State *L) { return push_boolean(L, filter_voucher_after_receipt()); }

int render(lua_State *L) {
  size_t length = 0;
  const char *text = lua_gettop(L) == 1 ? script_text_arg(L, 1, &length) : nullptr;
  if (text) filter_render_block(reinterpret_cast<const uint8_t *>(text), static_cast<int>(length));
  return 0;
}

const luaL_Reg functions[] = {
    {"guid", guid},
    {"objects", objects},
    {"string", string},
    {"debug", debug},
    {"test", test},
    {"clear_feeds", clear_feeds},
    {"has_printed", has_printed},
    {"voucher_after_receipt", voucher_after_receipt},
    {"render", render},
    {nullptr, nullptr},
};

}  // namespace

int lprint_register(lua_State *L) {
  luaL_register(L, lua_tostring(L, 1), functions);
  return 1;
}
