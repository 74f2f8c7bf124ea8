#include "host/browser/z8_scheme.h"

#include <utility>

namespace {

constexpr quint8 kBlockKindMask = 0x78;
constexpr quint8 kImageBlockKind = 0x60;

constexpr char kEmptyPage[] =
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"/></head><body></body></html>";

// The type of an image block by what its description names (case counts).
QByteArray image_mime(const QByteArray &description) {
  if (description.contains("JPG")) return "image/jpeg";
  if (description.contains("PNG")) return "image/png";
  return "image/bmp";
}

// The rest of the path after "prefix", compared without regard to case.
std::optional<QString> after_prefix(const QString &path, QLatin1StringView prefix) {
  if (!path.startsWith(prefix, Qt::CaseInsensitive)) return std::nullopt;
  return path.sliced(prefix.size());
}

}  // namespace

z8_scheme::z8_scheme(engine source) : engine_(std::move(source)) {}

scheme_answer z8_scheme::answer(const QString &address) const {
  const QString path = decode_scheme_path(address);
  if (const std::optional<QString> guid = after_prefix(path, QLatin1StringView("guid/"))) {
    const std::optional<engine_object> object = engine_.object ? engine_.object(guid->toUtf8()) : std::nullopt;
    if (object && !object->content.isEmpty()) {
      const bool image = (object->flags & kBlockKindMask) == kImageBlockKind;
      return {200, "OK", image ? image_mime(object->description) : QByteArray("text/html"), object->content};
    }
  } else if (const std::optional<QString> field = after_prefix(path, QLatin1StringView("var/"))) {
    const QByteArray value = engine_.lua_value ? engine_.lua_value("ext_html", field->toUtf8()) : QByteArray();
    if (!value.isEmpty()) return {200, "OK", "text/html", value};
  }
  if (path.compare(QLatin1StringView("default/"), Qt::CaseInsensitive) == 0)
    return {200, kProductName, "text/html", kEmptyPage};
  return not_found_answer(path);
}

z8_scheme::engine z8_engine_of(const slave_host &host) {
  return {[&host](const QByteArray &guid) { return host.find_object(guid); },
          [&host](const QByteArray &table, const QByteArray &field) { return host.get_lua_value(table, field); }};
}
