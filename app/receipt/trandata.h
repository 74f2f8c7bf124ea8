// Named text fields of the current transaction: fields printed on or parsed
// from the receipt, fields from everywhere else (input data, scripts), and
// persistent fields that the host keeps across restarts. Reads look at the
// transaction fields first, so a script's value wins over the receipt's.
//
// from_receipt selects the printed-receipt table. "add" appends an instance;
// "set" replaces an instance or appends one when there is none.
//
// Scripts write here as well as the receipt, so what the tables may hold is
// bounded, far above what any receipt holds. A write past a bound changes
// nothing and says so by its result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/util/xwchar.h"
#include "app/value/vtable.h"

// The host answers a persistent read in a buffer of this size.
constexpr int TRANDATA_PERSISTENT_SIZE = 128;

// Each field table (the transaction's, the printed receipt's): its fields,
// and the heap their entries hold. Only a script that stores without end
// meets them. A product, printed or added, takes a field for each of its
// fields (at most PARSER_MAX_FIELDS, 12) and jrnl.n: the longest receipts
// seen, 10,000 products of 12 fields, make 130,000 fields in some 10 MiB
// (33 MiB were every field the 63 characters a product's field holds). The
// bounds are three times the count and room for the 33 MiB. A table long
// enough to be searched is indexed (vtable.h), so a field is found as fast
// in a full table as in an empty one; the index takes up to
// VTABLE_INDEX_MOST_PER_ENTRY bytes a field beside the bound of bytes.
constexpr int TRANDATA_MAX_FIELDS = 400'000;
constexpr size_t TRANDATA_MAX_BYTES = size_t{48} << 20;
// Persistent values live with the host, a file each. The engine keeps the
// names last written or read, so that a receipt reading a card again does
// not ask the host again; a name past these goes. The oldest goes first,
// not the least recently read: a read then changes nothing, and what it
// saves is one small file read.
constexpr int TRANDATA_PERSISTENT_CACHED = 256;
// A name's bytes (the host names a file by it) and a value's bytes (what
// the host gives back after a restart).
constexpr size_t TRANDATA_PERSISTENT_NAME_MAX = 255;
constexpr size_t TRANDATA_PERSISTENT_VALUE_MAX = TRANDATA_PERSISTENT_SIZE - 1;

// What a write did. A removal of nothing counts as done.
enum trandata_result : int {
  TRANDATA_DONE = 0,
  TRANDATA_FULL = 1,   // refused: a bound above would be passed
  TRANDATA_UNFIT = 2,  // not stored: an empty or overlong name or value, or no memory
};
// Why the latest write that was not done was refused, as a sentence's end:
// "the transaction holds 400000 fields (at most 400000)".
const char *trandata_refusal();
// Writes refused at a bound so far (TRANDATA_FULL): a writer of many fields
// may read it before and after instead of looking at every result.
uint32_t trandata_full_refusals();

void trandata_init();
void trandata_terminate();
void trandata_clear();          // both field tables
void trandata_clear_receipt();  // the printed-receipt table only

// Names given in UTF-16 are converted first. A missing value (a null ptr)
// removes an instance. Each write gives TRANDATA_DONE, or why it was not
// done, which trandata_refusal() then tells.
trandata_result trandata_put_wchar_wchar(const xwchar_t *name, const xwchar_t *ptr, bool from_receipt, bool multi);
trandata_result trandata_put_utf8_wchar(const char *name, const xwchar_t *ptr, bool from_receipt, bool multi);
// The same for a value that is there and a name whose length without the NUL
// the caller knows; it must be the name's own.
trandata_result trandata_put_utf8n_wchar(const char *name, size_t name_len, const xwchar_t *ptr, bool from_receipt,
                                         bool multi);
// Adds, or sets the first instance of, a value that is there under a name
// of known length, as trandata_put_utf8_utf8 with index -1 or 0.
trandata_result trandata_put_utf8n_utf8(const char *name, size_t name_len, const char *ptr, bool from_receipt,
                                        bool multi);
// Sets the first instance of a value in the printed-receipt table as
// trandata_put_utf8n_utf8 does, through slot (see vtable_slot_t): for a
// name that is set again and again.
trandata_result trandata_set_receipt_utf8n(vtable_slot_t *slot, const char *name, size_t name_len, const char *ptr);
trandata_result trandata_put_wchar_utf8(const xwchar_t *name, const char *ptr, bool from_receipt, bool multi);
// index -1 with multi adds; otherwise sets (or, with no value, removes) the
// index-th instance, -1 meaning the first (for a removal: every instance).
trandata_result trandata_put_utf8_utf8(const char *name, const char *ptr, bool from_receipt, bool multi, int index);

// Sets (or with no value removes) the local copy, then tells the host. Only
// an empty or overlong name or value is refused, and never reaches the host.
trandata_result trandata_put_persistent_utf8_utf8(const char *name, const char *ptr);
// The local copy, else the host's value (kept when not empty), else null.
// Null for a name longer than a host's file name may be. Valid until the
// next persistent write or read.
const char *trandata_get_persistent_utf8(const char *name, int instance);

const char *trandata_utf8_get_utf8(const char *name, int instance);
const char *trandata_wchar_get_utf8(const xwchar_t *name, int instance);
const xwchar_t *trandata_utf8_get_wchar(const char *name, int instance);
const xwchar_t *trandata_wchar_get_wchar(const xwchar_t *name, int instance);

// The fired data of a trigger, for the block about to be printed.
void trandata_put_fields(int a_qty, int32_t a_value, int a_contrib);

vtable_t *trandata_printed_fields();
vtable_t *trandata_asynch_fields();

void trandata_set_status(int status);
int trandata_status();
