#include "host/browser/browser_bridge.h"

#include <QFile>
#include <utility>

#include "host/browser/browser_setup.h"
#include "host/engine/slave_host.h"

namespace {

// cef.z8 on z8 pages only. Calls made before the channel is up wait for it;
// get_field asks at once through the prompt. Answers go as [key, value]
// pairs so the page's key order survives.
constexpr char kBridgeScript[] = R"JS(
(function () {
  if (location.protocol !== "z8:") return;
  var cef = window.cef = window.cef || {};
  var z8 = cef.z8 = cef.z8 || {};
  var host = null, waiting = [];
  function call(f) { if (host) f(); else waiting.push(f); }
  if (typeof qt !== "undefined" && qt.webChannelTransport) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      host = channel.objects.z8if;
      waiting.splice(0).forEach(function (f) { f(); });
    });
  }
  function text(v) { return v === undefined || v === null ? "" : String(v); }
  function pairs(b) {
    if (typeof b !== "object") return [];
    return Object.keys(b).map(function (k) { return [k, text(b[k])]; });
  }
  z8.send_object = function (b) { if (b) { var p = pairs(b); call(function () { host.z8_send(p); }); } };
  z8.cancel_object = function (b) { if (b) { var p = pairs(b); call(function () { host.z8_cancel(p); }); } };
  z8.get_field = function (k) {
    var v = window.prompt("z8if:get_field", text(k));
    return v === null ? undefined : v;
  };
  z8.set_window_size = function (x, y) { call(function () { host.z8_set_window_size([x, y]); }); };
})();
)JS";

QString channel_library() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

bool is_z8_page(const QUrl &url) { return url.scheme() == QLatin1String(kZ8SchemeName); }

z8_bridge::z8_bridge(engine source, std::function<QUrl()> page_url, QObject *parent)
    : QObject(parent), engine_(std::move(source)), page_url_(std::move(page_url)) {}

QString z8_bridge::page_script() { return channel_library() + QLatin1String(kBridgeScript); }

bool z8_bridge::allowed() const { return !token_.isEmpty() && page_url_ && is_z8_page(page_url_()); }

bool z8_bridge::write_answer(const QVariantList &pairs, char mark) {
  if (!allowed()) return false;
  const QByteArray out = table("_out");
  for (const QVariant &item : pairs) {
    const QVariantList pair = item.toList();
    if (pair.size() != 2) continue;
    const QByteArray key = pair[0].toString().toLocal8Bit();
    if (key.isEmpty()) continue;
    if (engine_.put) engine_.put(out, key, pair[1].toString().toLocal8Bit());
  }
  emit answered(mark);
  return true;
}

bool z8_bridge::z8_send(const QVariantList &pairs) { return write_answer(pairs, '='); }
bool z8_bridge::z8_cancel(const QVariantList &pairs) { return write_answer(pairs, '~'); }

bool z8_bridge::z8_set_window_size(const QVariantList &size) {
  if (!allowed() || size.size() != 2) return false;
  const int width = size[0].toInt();
  const int height = size[1].toInt();
  emit resize_requested(width > kMinSide && width < kMaxWidth ? width : -1,
                        height > kMinSide && height < kMaxHeight ? height : -1);
  return true;
}

std::optional<QString> z8_bridge::prompt(const QUrl &origin, const QString &message, const QString &key) const {
  if (message != QLatin1String(kGetFieldPrompt) || !is_z8_page(origin) || !allowed()) return std::nullopt;
  const QByteArray value = engine_.get ? engine_.get(table("_in"), key.toLocal8Bit()) : QByteArray();
  return QString::fromLocal8Bit(value);
}

z8_bridge::engine z8_bridge_engine_of(slave_host &host) {
  return {[&host](const QByteArray &table, const QByteArray &field, const QByteArray &value) {
            host.put_lua_value(table, field, value);
          },
          [&host](const QByteArray &table, const QByteArray &field) { return host.get_lua_value(table, field); }};
}
