// The field resolver: one place that turns a field name into its text.
//
// A name is looked up, in this order, in the parameters of the print job
// being printed, then as "key:field" in the value-service pool (or without
// a key part in the transaction data), then by name: "setup.position" (the
// engine's id), "properties.<name>" and "env.<name>". A trailing '#' keeps
// only the value's digits.
#pragma once

#include <cstdint>

// The text of field `name` into `buffer` (at most `size` bytes with its NUL),
// formatted with `format` when given. True when the value came from a job
// parameter, the pool, the transaction data or an env value; the engine's
// id and properties are written to the buffer but give false.
bool lookup_field_value(const char *name, const char *format, char *buffer, int size, int instance);
// "time_local", "time_utc", "heap", "param.<name>" (a site parameter) or
// "duplicate"; false for anything else or a buffer too small.
bool get_env_by_name(const char *name, char *buffer, int size);
