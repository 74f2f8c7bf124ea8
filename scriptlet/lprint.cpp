// `print`: print jobs queued by scripts, a few questions to the receipt
// filter, debug text, and text the host renders. The global `print` is this
// table: the base library's function of that name is gone.
#include <cstring>
#include <string_view>

#include "app/script_api.h"
#include "scriptlet/libraries.h"
#include "scriptlet/scriptlet.h"
#include "scriptlet/script_args.h"
#include "scriptlet/script_refusal.h"

namespace {

constexpr int JOB_ITEMS_MAX = 16;
constexpr int LIST_KEY_LAST = 15;  // print.objects takes the keys 0 to 15
// Debug text of one call reaches the host a character at a time: the rest
// is left out, and a mark says how much.
constexpr size_t DEBUG_TEXT_MAX = 1024;
// "(4294967295 bytes left out)" and a little room.
constexpr int LEFT_OUT_MARK_SIZE = 40;
// A parameter is measured, copied in UTF-8 and UCS-2, and copied again
// into the job, about 2.3 ns a byte (bench/work_meter_bench): charged as
// three bytes that a C loop handles (8 of those to an instruction).
constexpr size_t PARAM_BYTE_CHARGE = 3 * LUAI_CHARGEBYTE;
// "parameter 'name...' has more than 65534 bytes (at most 65534)".
constexpr int REASON_SIZE = 160;
constexpr int REASON_KEY_SHOWN = 40;  // bytes of a key a reason shows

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

// A job's parameters as make_params found them: the table (null when it
// could not be made), why not, and the work done.
struct job_params {
  vtable_t *table = nullptr;
  char reason[REASON_SIZE] = "";
  bool bound = false;   // refused at a bound of what a job holds
  size_t looked_at = 0;  // entries of the script's table
  size_t bytes = 0;      // of keys and values stored
};

// Why a parameter was not stored, once it was not.
void explain_refused(job_params &p, int stored, const char *key, size_t key_length, size_t value_length) {
  if (stored == VTABLE_FULL) {
    p.bound = true;
    if (vtable_size(p.table) >= CHIT_MAX_PARAMS)
      xprint_snf(p.reason, REASON_SIZE, "the job has more than %d parameters (at most %d)", CHIT_MAX_PARAMS,
                 CHIT_MAX_PARAMS);
    else
      xprint_snf(p.reason, REASON_SIZE, "the job's parameters take more than %lu bytes (at most %lu)", CHITQ_MAX_BYTES,
                 CHITQ_MAX_BYTES);
    return;
  }
  char shown[REASON_KEY_SHOWN + 1];
  xprint_snf(shown, sizeof shown, "%s", key);
  p.bound = key_length > static_cast<size_t>(VTABLE_MAX_TEXT) || value_length > static_cast<size_t>(VTABLE_MAX_TEXT);
  if (key_length == 0)
    xprint_snf(p.reason, REASON_SIZE, "a parameter has an empty name");
  else if (key_length > static_cast<size_t>(VTABLE_MAX_TEXT))
    xprint_snf(p.reason, REASON_SIZE, "parameter '%s...' has a name longer than %ld bytes (at most %ld)", shown,
               VTABLE_MAX_TEXT, VTABLE_MAX_TEXT);
  else if (value_length > static_cast<size_t>(VTABLE_MAX_TEXT))
    xprint_snf(p.reason, REASON_SIZE, "parameter '%s' has %lu bytes (at most %ld)", shown, value_length,
               VTABLE_MAX_TEXT);
  else if (value_length == 0)
    xprint_snf(p.reason, REASON_SIZE, "parameter '%s' is empty", shown);
  else
    xprint_snf(p.reason, REASON_SIZE, "no memory for parameter '%s'", shown);
}

// The job's parameters from a script table: text or number keys, string
// values (non-empty ones only, unless `every_string`), at most
// CHIT_MAX_PARAMS of them in at most CHITQ_MAX_BYTES; the walk stops at the
// first that cannot be stored.
job_params make_params(lua_State *L, int index, bool every_string) {
  job_params p;
  p.table = vtable_create();
  if (!p.table) {
    xprint_snf(p.reason, REASON_SIZE, "no memory for the job's parameters");
    return p;
  }
  if (!lua_istable(L, index)) return p;
  vtable_set_bounds(p.table, CHIT_MAX_PARAMS, CHITQ_MAX_BYTES);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    ++p.looked_at;
    const int key_type = lua_type(L, -2);
    size_t length = 0;
    if ((key_type == LUA_TSTRING || key_type == LUA_TNUMBER) && lua_type(L, -1) == LUA_TSTRING) {
      const char *value = lua_tolstring(L, -1, &length);
      if (every_string || length > 0) {
        lua_pushvalue(L, -2);  // a copy: converting the key in place would upset lua_next
        size_t key_length = 0;
        const char *key = lua_tolstring(L, -1, &key_length);
        const int stored = vtable_set_utf8(p.table, key, value, 0);
        if (stored < 0) {
          explain_refused(p, stored, key, key_length, length);
          lua_pop(L, 3);
          vtable_destroy(p.table);
          p.table = nullptr;
          return p;
        }
        p.bytes += key_length + length;
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  return p;
}

// Work charged once nothing is left to release: a memory error or the
// budget's end may leave the function here.
void charge(lua_State *L, const job_params &p) {
  lua_charge(L, p.looked_at * LUAI_CHARGESTEP + p.bytes * PARAM_BYTE_CHARGE);
}

int push_boolean(lua_State *L, bool value) {
  lua_pushboolean(L, value ? 1 : 0);
  return 1;
}

// A job not made: logged before anything may end the call; a bound passed
// is also told to the script.
int refuse_job(lua_State *L, const char *function, const job_params &p) {
  script_log_refusal(function, p.reason);
  charge(L, p);
  return p.bound ? script_push_refusal(L, p.reason) : push_boolean(L, false);
}

// False when the job was refused (receiptAddJob logs why).
int queue(lua_State *L, const uint8_t *actions, job_params &p, bool immediate) {
  const bool queued = receiptAddJob(actions, p.table, immediate);  // copies both
  vtable_destroy(p.table);
  p.table = nullptr;
  charge(L, p);
  return push_boolean(L, queued);
}

// Without any reference no job is made.
int no_references(lua_State *L, const char *function, job_params &p) {
  vtable_destroy(p.table);
  p.table = nullptr;
  xprint_snf(p.reason, REASON_SIZE, "no block or stream is named");
  return refuse_job(L, function, p);
}

int guid(lua_State *L) {
  const int count = lua_gettop(L);
  if (count < 2 || !table_or_nil(L, 1)) {
    logger_error("GUID %s : print.guid expects table or NULL for first parameter", scriptlet_current_script());
    return push_boolean(L, false);
  }
  job_params params = make_params(L, 1, false);
  if (!params.table) return refuse_job(L, "print.guid", params);
  const bool immediate = lua_toboolean(L, 2) != 0;
  job_list job;
  int references = 0;
  for (int i = 3; i <= count && references < JOB_ITEMS_MAX; ++i) {
    if (const char *reference = script_text_arg(L, i)) {
      add_reference(job, reference, true);
      ++references;
    }
  }
  if (references == 0) return no_references(L, "print.guid", params);
  return queue(L, job.bytes(), params, immediate);
}

int objects(lua_State *L) {
  if (lua_gettop(L) != 3 || !table_or_nil(L, 1) || !lua_istable(L, 3)) {
    logger_error("GUID %s : print.objects expects a table or nil, a flag and a table of references",
                 scriptlet_current_script());
    return push_boolean(L, false);
  }
  job_params params = make_params(L, 1, true);
  if (!params.table) return refuse_job(L, "print.objects", params);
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
  if (references == 0) return no_references(L, "print.objects", params);
  return queue(L, job.bytes(), params, lua_toboolean(L, 2) != 0);
}

bool continues_a_character(uint8_t c) { return (c & 0xC0) == 0x80; }

// The start of a text of `length` bytes that debug text shows: at most
// DEBUG_TEXT_MAX bytes, cut before a character, never inside one. Bytes of
// no character are shown one by one, escaped: any of them may end it.
size_t shown_length(const char *text, size_t length) {
  if (length <= DEBUG_TEXT_MAX) return length;
  const auto at = [text](size_t i) { return static_cast<uint8_t>(text[i]); };
  if (!continues_a_character(at(DEBUG_TEXT_MAX))) return DEBUG_TEXT_MAX;
  for (size_t back = 1; back <= 3; ++back) {  // a character has at most four bytes
    const uint8_t c = at(DEBUG_TEXT_MAX - back);
    if (continues_a_character(c)) continue;
    const size_t bytes = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return bytes > back ? DEBUG_TEXT_MAX - back : DEBUG_TEXT_MAX;
  }
  return DEBUG_TEXT_MAX;
}

// The two forms of a script's debug text: the text alone, and the text cut
// with a mark of how much was left out. Prefix and line end are the
// format's own, so that the channel shows them as they are; each text is a
// line of its own, so that the next message starts its own.
struct debug_form {
  const char *whole;
  const char *cut;
};
constexpr debug_form SCRIPT_TEXT{"SCRIPT: %s\n", "SCRIPT: %s...%s\n"};
constexpr debug_form DEBUG_LINE{"DEBUG: %s\n", "DEBUG: %s...%s\n"};

// The text or its start, every byte of it (the channel shows a NUL, like
// any control character or a byte of no UTF-8 character, escaped). The
// bytes shown are charged: each is formatted and handed to the host (the
// host's calls are counted where they are made). False when the line was
// held back: the script's run has written its bound of lines.
bool debug_text(lua_State *L, const debug_form &form, const char *text, size_t length) {
  const size_t shown = shown_length(text, length);
  lua_charge(L, shown * LUAI_CHARGEBYTE);
  if (shown == length) return debug_write(0, form.whole, std::string_view(text, length)) != 0;
  char mark[LEFT_OUT_MARK_SIZE];
  xprint_snf(mark, sizeof mark, " (%lu bytes left out)", length - shown);
  return debug_write(0, form.cut, std::string_view(text, shown), mark) != 0;
}

int string(lua_State *L) {
  size_t length = 0;
  if (const char *text = script_text_arg(L, 1, &length)) debug_text(L, SCRIPT_TEXT, text, length);
  return 0;
}

// A "LOG:" text goes to the event log too, under the same bound as its line.
int debug(lua_State *L) {
  size_t length = 0;
  const char *text = script_text_arg(L, 1, &length);
  if (text && debug_text(L, DEBUG_LINE, text, length) && std::strncmp(text, "LOG:", 4) == 0)
    logger_log_f(LOG_TRACE, "%s", text);  // cut by the logger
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
  if (!text) return 0;
  lua_charge(L, length * LUAI_CHARGEBYTE);  // read byte by byte for its escapes, then laid out
  filter_render_block(reinterpret_cast<const uint8_t *>(text), static_cast<int>(length), scriptlet_current_script());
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
