// The engine's named persistent values, one file per value in the folder
// "var/" of the data directory: the value's bytes and CR LF.
#pragma once

#include <string>

// A name the files may carry: not empty and none of & . / : < > backslash.
bool persistent_name_ok(const char *name);

// Writes the value anew, or removes it when "value" is null. Errors are ignored.
void persistent_set(const std::string &data_dir, const char *name, const char *value);

// The value's first line, NUL-terminated, when it is shorter than "buflen";
// otherwise (or when there is none) an empty text.
void persistent_get(const std::string &data_dir, const char *name, char *buf, int buflen);
