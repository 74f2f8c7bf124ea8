#include "host/browser/scheme_request.h"

#include <array>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text after the "//" that must follow the first ":".
std::optional<QByteArrayView> after_slashes(const QByteArray &address) {
  const qsizetype colon = address.indexOf(':');
  if (colon < 0 || address.mid(colon + 1, 2) != "//") return std::nullopt;
  return QByteArrayView(address).sliced(colon + 3);
}

}  // namespace

std::optional<QByteArray> percent_decode(QByteArrayView text) {
  QByteArray out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

QString decode_scheme_path(const QString &address) {
  const QByteArray bytes = address.toUtf8();
  const std::optional<QByteArrayView> rest = after_slashes(bytes);
  if (!rest) return {};
  const std::optional<QByteArray> decoded = percent_decode(*rest);
  return decoded ? QString::fromUtf8(*decoded) : QString();
}

std::optional<drive_path> decode_drive_path(const QString &address) {
  const QByteArray bytes = address.toUtf8();
  const std::optional<QByteArrayView> rest = after_slashes(bytes);
  if (!rest) return std::nullopt;
  const qsizetype slash = rest->indexOf('/');
  if (slash < 0) return std::nullopt;
  const std::optional<QByteArray> drive = percent_decode(rest->first(slash));
  const std::optional<QByteArray> path = percent_decode(rest->sliced(slash + 1));
  if (!drive || !path) return std::nullopt;
  return drive_path{QString::fromUtf8(*drive), QString::fromUtf8(*path)};
}

QString size_text(qint64 size) {
  static constexpr std::array<const char *, 5> kUnits = {"kB", "MB", "GB", "TB", "PB"};
  if (size < 1024) return QString::asprintf("%lld B", static_cast<long long>(size));
  // Compared as whole numbers: near 1024^6 a double cannot tell the bounds apart.
  qint64 scale = 1024;
  for (const char *unit : kUnits) {
    if (size / 1024 < scale)
      return QString::asprintf("%0.1f %s", static_cast<double>(size) / static_cast<double>(scale), unit);
    scale *= 1024;
  }
  return QStringLiteral("big");
}

QByteArray not_found_page(const QString &path) {
  return "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"/></head><body><h1>" +
         path.toHtmlEscaped().toUtf8() + "</h1><h2>not found</h2></body></html>";
}

scheme_answer not_found_answer(const QString &path) {
  return {404, "Not found", "text/html", not_found_page(path)};
}
