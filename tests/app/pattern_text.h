// UCS-2 text for the pattern tests, and a record's captures as one text.
#pragma once

#include <string>
#include <vector>

#include "app/receipt/parser.h"

inline std::vector<xwchar_t> wide(const std::string &s) {
  std::vector<xwchar_t> out;
  for (unsigned char c : s) out.push_back(c);
  out.push_back(0);
  return out;
}

inline std::string narrow(const xwchar_t *s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// "label=text;..." in field order; a modifier shows before its label.
inline std::string captures(const RESULTREC &rec) {
  std::string out;
  for (int i = 0; i < rec.fieldcount; ++i) {
    const FIELDSTRUCT &f = rec.fields[i];
    if (!f.label) continue;
    if (f.modifier) out.push_back(static_cast<char>(f.modifier));
    out += narrow(f.label) + "=" + narrow(f.text) + ";";
  }
  return out;
}
