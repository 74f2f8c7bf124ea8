#include "host/host_messages.h"

#include "host/shown_byte.h"

namespace {

constexpr char kWindowCommandMark[] = "??";
constexpr char kTimeoutType[] = "TIMEOUT";

struct type_letter {
  QChar letter;
  window_command command;
};
constexpr type_letter kTypeLetters[] = {
    {u'S', window_command::text_prompt},  {u'C', window_command::numeric_prompt},
    {u'F', window_command::numeric_prompt}, {u'N', window_command::notification},
    {u'B', window_command::browser},      {u'A', window_command::alert},
};

bool is_address(const QString &text) { return text.startsWith("http://") || text.startsWith("https://"); }

}  // namespace

window_command window_command_of(const QString &text) {
  if (is_address(text) || !text.startsWith(kWindowCommandMark)) return window_command::none;
  QString rest = text;
  while (!rest.isEmpty() && rest.back().unicode() < 32) rest.chop(1);
  rest.remove(0, sizeof kWindowCommandMark - 1);
  const QString type = rest.section('|', 0, 0);
  if (type == kTimeoutType) return window_command::timeout;
  for (const type_letter &row : kTypeLetters) {
    if (type.startsWith(row.letter)) return row.command;
  }
  return window_command::none;
}

bool host_messages::handle_ui_command(const QString &text) {
  if (is_address(text)) {
    log_.log_event("Address : " + text, seInfo);
    emit address_received(text);
    return false;
  }
  const window_command command = window_command_of(text);
  if (command == window_command::none) return false;
  log_.log_event("Window command : " + text, seInfo);
  emit window_command_received(command, text);
  return true;
}

void host_messages::send_keys(const QByteArray &keys) {
  QString shown;
  for (char c : keys) shown += shown_byte(static_cast<uint8_t>(c));
  log_.log_event("Keys to type : " + shown, seInfo);
  emit keys_to_type(keys);
}
