#include "app/fields.h"

// No field source exists yet: no field has a value.
bool lookup_field_value(const char *, const char *, char *, int, int) { return false; }
