// Named text fields of the current transaction: fields printed on or parsed
// from the receipt, fields from everywhere else (input data, scripts), and
// persistent fields that the host keeps across restarts. Reads look at the
// transaction fields first, so a script's value wins over the receipt's.
//
// from_receipt selects the printed-receipt table. "add" appends an instance;
// "set" replaces an instance or appends one when there is none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/util/xwchar.h"
#include "app/value/vtable.h"

// The host answers a persistent read in a buffer of this size.
constexpr int TRANDATA_PERSISTENT_SIZE = 128;

void trandata_init();
void trandata_terminate();
void trandata_clear();          // both field tables
void trandata_clear_receipt();  // the printed-receipt table only

// Names given in UTF-16 are converted first; a write is dropped when that
// cannot be done. A missing value (a null ptr) removes an instance.
void trandata_put_wchar_wchar(const xwchar_t *name, const xwchar_t *ptr, bool from_receipt, bool multi);
void trandata_put_utf8_wchar(const char *name, const xwchar_t *ptr, bool from_receipt, bool multi);
// The same for a value that is there and a name whose length without the NUL
// the caller knows; it must be the name's own.
void trandata_put_utf8n_wchar(const char *name, size_t name_len, const xwchar_t *ptr, bool from_receipt, bool multi);
// Adds, or sets the first instance of, a value that is there under a name
// of known length, as trandata_put_utf8_utf8 with index -1 or 0.
void trandata_put_utf8n_utf8(const char *name, size_t name_len, const char *ptr, bool from_receipt, bool multi);
// Sets the first instance of a value in the printed-receipt table as
// trandata_put_utf8n_utf8 does, through slot (see vtable_slot_t): for a
// name that is set again and again.
void trandata_set_receipt_utf8n(vtable_slot_t *slot, const char *name, size_t name_len, const char *ptr);
void trandata_put_wchar_utf8(const xwchar_t *name, const char *ptr, bool from_receipt, bool multi);
// index -1 with multi adds; otherwise sets (or, with no value, removes) the
// index-th instance, -1 meaning the first (for a removal: every instance).
void trandata_put_utf8_utf8(const char *name, const char *ptr, bool from_receipt, bool multi, int index);

// Sets (or with no value removes) the local copy, then tells the host.
void trandata_put_persistent_utf8_utf8(const char *name, const char *ptr);
// The local copy, else the host's value (cached when not empty), else null.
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
