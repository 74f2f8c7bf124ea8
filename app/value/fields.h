// The field resolver: one place that turns a field name into its text.
#pragma once

#include <cstdint>

// The text of field `name` into `buffer` (at most `size` bytes with its NUL),
// formatted with `format` when given; false when the field has no value.
bool lookup_field_value(const char *name, const char *format, char *buffer, int size, int instance);
