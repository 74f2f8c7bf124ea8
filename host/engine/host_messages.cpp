#include "host/engine/host_messages.h"

#include "host/core/global.h"
#include "host/core/shown_byte.h"

namespace {

constexpr char kWindowCommandMark[] = "??";
constexpr char kTimeoutType[] = "TIMEOUT";
constexpr char kWindowLetters[] = "SCFNBA";
constexpr int kMinTimeoutSeconds = 1, kMaxTimeoutSeconds = 60;

bool is_address(const QString &text) { return text.startsWith("http://") || text.startsWith("https://"); }

}  // namespace

QString next_field(const QString &text) {
  const qsizetype bar = text.indexOf(u'|');
  return bar < 0 ? text : text.left(bar);
}

std::optional<window_fields> parse_window_command(const QString &text) {
  if (is_address(text) || !text.startsWith(kWindowCommandMark)) return std::nullopt;
  QString rest = text;
  while (!rest.isEmpty() && rest.back().unicode() < 32) rest.chop(1);
  rest.remove(0, sizeof kWindowCommandMark - 1);
  window_fields fields;
  QString *const order[kWindowCommandFields] = {&fields.type,  &fields.title,  &fields.token, &fields.shortprompt,
                                                &fields.prompt, &fields.range, &fields.def,   &fields.second,
                                                &fields.third, &fields.oktext, &fields.fieldname};
  for (QString *field : order) {
    *field = next_field(rest);
    rest.remove(0, field->size() + 1);
  }
  return fields;
}

int printer_timeout_ms(const QString &seconds) {
  bool ok = false;
  const int n = seconds.toInt(&ok, 10);
  return ok && n >= kMinTimeoutSeconds && n <= kMaxTimeoutSeconds ? n * 1000 : kDefaultPrinterTimeoutMs;
}

bool is_window_type(const QString &type) {
  return !type.isEmpty() && QLatin1String(kWindowLetters).contains(type.front());
}

bool host_messages::handle_ui_command(const QString &text) {
  if (is_address(text)) {
    log_.log_event("Address : " + logged_text(text), seInfo);
    emit address_received(text);
    return false;
  }
  const std::optional<window_fields> fields = parse_window_command(text);
  if (!fields) return false;
  if (fields->type == kTimeoutType) {
    emit printer_timeout(printer_timeout_ms(fields->title));
    return true;
  }
  emit window_requested(*fields);
  return is_window_type(fields->type);
}

void host_messages::send_keys(const QByteArray &keys) {
  // Keys may be a scan the engine never took (a card number, a PIN): their
  // characters are logged only when debugging.
  QString line = "Keys to type (" + QString::number(keys.size()) + ")";
  if (debug_mode()) {
    QString shown;
    for (char c : keys) shown += shown_byte(static_cast<uint8_t>(c));
    line += " : " + logged_text(shown);
  }
  log_.log_event(line, seInfo);
  emit keys_to_type(keys);
}
