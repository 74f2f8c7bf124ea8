// The engine's own formatter: integer-only conversions d u x X p f c s w with
// zero padding, width and precision. Arguments are tagged values, so a
// conversion never reads an argument as a type it was not passed as; "%s"
// takes a NUL-terminated text or a std::string_view of any bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

using xprint_cb_f = uint8_t (*)(uint8_t c);  // nonzero: go on, 0: stop

class xprint_arg {
 public:
  enum class kind : uint8_t { pointer, number, text8, text16, sized_text8 };

  constexpr xprint_arg() = default;
  template <class T>
    requires std::is_integral_v<T>
  constexpr xprint_arg(T v) : kind_(kind::number), number_(static_cast<uint32_t>(static_cast<uint64_t>(v))) {}
  template <class T>
    requires std::is_enum_v<T>
  constexpr xprint_arg(T v) : xprint_arg(static_cast<std::underlying_type_t<T>>(v)) {}
  xprint_arg(const char *s) : xprint_arg(kind::text8, s) {}
  xprint_arg(const unsigned char *s) : xprint_arg(kind::text8, s) {}
  xprint_arg(const uint16_t *s) : xprint_arg(kind::text16, s) {}
  xprint_arg(const char16_t *s) : xprint_arg(kind::text16, s) {}
  // A text of a known length, NULs and all: "%s" puts in every byte. The
  // length is its number; a text past 4 GiB is cut there.
  xprint_arg(std::string_view s)
      : kind_(kind::sized_text8),
        number_(static_cast<uint32_t>(s.size() < UINT32_MAX ? s.size() : UINT32_MAX)),
        pointer_(s.data()) {}
  xprint_arg(const void *p) : xprint_arg(kind::pointer, p) {}
  constexpr xprint_arg(std::nullptr_t) {}

  constexpr kind type() const { return kind_; }
  constexpr uint32_t number() const { return number_; }
  constexpr const void *pointer() const { return pointer_; }

 private:
  xprint_arg(kind k, const void *p)
      : kind_(k), number_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))), pointer_(p) {}

  kind kind_ = kind::pointer;
  uint32_t number_ = 0;
  const void *pointer_ = nullptr;
};

// Stands where a C formatter would take a va_list.
using xprint_list = std::span<const xprint_arg>;

template <class... A>
std::array<xprint_arg, sizeof...(A)> xprint_pack(const A &...args) {
  return {xprint_arg(args)...};
}

// What becomes of the texts that %s, %w and %c put in (never of the
// format's own text). one_line: they cannot end or break the line the
// format writes, and read as UTF-8: a control character (C0, DEL or C1) is
// shown as "\n", "\r", "\t" or "\xHH", and so is each byte that is no part
// of a well-formed UTF-8 character; a backslash is doubled where it would
// read as the start of such an escape (so the text reads back exactly).
enum class xprint_texts : uint8_t { as_given, one_line };

int xprint_xfv(xprint_cb_f cb, const char *fmt, xprint_list args, xprint_texts texts = xprint_texts::as_given);
int xprint_sfv(char *s, const char *fmt, xprint_list args);
int xprint_snfv(char *s, int max, const char *fmt, xprint_list args);

template <class... A>
int xprint_xf(xprint_cb_f cb, const char *fmt, const A &...args) {
  return xprint_xfv(cb, fmt, xprint_pack(args...));
}
template <class... A>
int xprint_sf(char *s, const char *fmt, const A &...args) {
  return xprint_sfv(s, fmt, xprint_pack(args...));
}
template <class... A>
int xprint_snf(char *s, int max, const char *fmt, const A &...args) {
  return xprint_snfv(s, max, fmt, xprint_pack(args...));
}
