// The parameter text of a value-service block, read into a parameter block:
// "vvm." lines set request options, every other line is a request
// parameter, "multiitem"/"arrayitem" sections gather records from the
// receipt's field tables, and a "vvm.result_map" section maps response
// values to result names.
//
//   vvm.key=V1
//   vvm.request.command=GET_VOUCHER
//   vvm.result_ok=VOUCHER_OK
//   store=$setup.position
//   multiitem=item PRINTER
//   code=$$stockcode
//   qty=$$quantity#
//   multiend
#pragma once

#include <cstdint>

#include "app/value/vtable.h"
#include "app/value/vvm_pool.h"

constexpr uint32_t VVM_PARAM_TEXT_MAX = 8191;  // bytes; a longer text makes no block
constexpr int VVM_VALUE_MAX = 64;              // characters of a parameter value
constexpr int SET_LIST_MAX = 25;               // field references of one section
constexpr int VVM_PARAMS_MAX = 4096;           // parameters of one block; more are dropped

enum field_proc_state : int { NORMAL = 0, FIELDLIST = 1, RESULTMAP = 2 };

struct set_list_element_t {
  char *name;  // heap
  uint8_t modifier;  // '#': digits only, or 0
  int found;         // index in the source table within the current record, -1: not seen
  const char *found_value;
};

// The field references ("$$name") of one section, in order.
struct set_list_t {
  int count;
  char recname[VVM_POOL_KEY_MAX + 1];
  set_list_element_t elements[SET_LIST_MAX];
};

// Null when the text is too long or memory runs out; errors in lines are
// logged and the lines skipped. "vvm.key" is copied into `key` when it fits.
vvm_param_block_t *make_param_block(const uint8_t *text, uint32_t length, char *key, int key_size, int32_t vendor,
                                    int32_t product);
void process_field(vvm_param_block_t *block, const char *prefix, const char *name, const char *value, char *key,
                   int key_size);
void process_multi_field_list(vvm_param_block_t *block, const vtable_t *section, set_list_t *set_list,
                              const char *pool_name, bool array);
bool process_table(const vtable_t *source, vvm_param_block_t *block, const vtable_t *section, set_list_t *set_list);
void process_fields_in_range(vvm_param_block_t *block, const vtable_t *section, const vtable_t *source,
                             const char *prefix, const set_list_t *set_list);
// Appends prefix + name -> value with blanks trimmed, a quoted value
// unquoted, and with `digits` only the number's characters kept.
void list_add_clean(vtable_t *table, const char *prefix, const char *name, const char *value, bool digits);
void set_list_clear(set_list_t *set_list);
void set_list_add(set_list_t *set_list, const char *name);
// Unquotes in place: "a\"b" c -> a"b c; \n and \r inside quotes give LF and CR.
void dequote(char *text);
int get_result_code_by_name(const char *name);  // -1 for an unknown name
bool set_result_code(vvm_opts_t *opts, const char *which, const char *name);
vvm_pool_context_t get_context(const char *text);
int get_reason(const char *text);
