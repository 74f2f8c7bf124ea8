// The script bridge of the browser window: the object cef.z8 that a z8 page's
// script finds. Its answers are written into the engine table
// "ext_<token>_out" before the answer line goes to the engine, get_field
// reads "ext_<token>_in", set_window_size resizes the window. Everything
// works only while a request's token is set, and only for pages of the z8
// scheme: a web page the engine opened never reaches the engine.
//
// send_object, cancel_object and set_window_size come over the web channel.
// get_field must answer at once, which a channel call cannot, so it goes
// through the page's prompt (synchronous, and tagged with the asking page's
// origin by the browser itself).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <optional>

class slave_host;

class z8_bridge : public QObject {
  Q_OBJECT

 public:
  // The engine's tables as the bridge uses them; slave_host fits.
  struct engine {
    std::function<void(const QByteArray &table, const QByteArray &field, const QByteArray &value)> put;
    std::function<QByteArray(const QByteArray &table, const QByteArray &field)> get;
  };

  // The name the channel publishes the bridge under, and the prompt text
  // that asks get_field.
  static constexpr char kChannelName[] = "z8if";
  static constexpr char kGetFieldPrompt[] = "z8if:get_field";
  // set_window_size takes sizes strictly between these.
  static constexpr int kMinSide = 10;
  static constexpr int kMaxWidth = 4096;
  static constexpr int kMaxHeight = 2048;

  // "page_url" gives the address of the page now shown, checked at each call.
  z8_bridge(engine source, std::function<QUrl()> page_url, QObject *parent = nullptr);

  // The token of the current request; empty: the functions do nothing.
  void set_token(const QByteArray &token) { token_ = token; }
  const QByteArray &token() const { return token_; }

  // The script that makes cef.z8, run in each page before its own scripts.
  static QString page_script();

  // The page's answer as [key, value] pairs, in the page's order: each is
  // written into "ext_<token>_out", then the answer (token "=", or "~" for
  // cancel) is announced. False when not allowed.
  Q_INVOKABLE bool z8_send(const QVariantList &pairs);
  Q_INVOKABLE bool z8_cancel(const QVariantList &pairs);
  // [width, height]: each is taken only when within its bounds.
  Q_INVOKABLE bool z8_set_window_size(const QVariantList &size);

  // A page's prompt: the field's text when it asked get_field from a z8
  // page while a token is set ("" when the engine has none), else nothing.
  std::optional<QString> prompt(const QUrl &origin, const QString &message, const QString &key) const;

 signals:
  // The page answered: '=' sent, '~' cancelled.
  void answered(char mark);
  void resize_requested(int width, int height);

 private:
  bool allowed() const;
  bool write_answer(const QVariantList &pairs, char mark);
  QByteArray table(const char *direction) const { return "ext_" + token_ + direction; }

  engine engine_;
  std::function<QUrl()> page_url_;
  QByteArray token_;
};

// The bridge's engine for a slave_host; the host outlives the bridge.
z8_bridge::engine z8_bridge_engine_of(slave_host &host);

// The one scheme whose pages reach the bridge.
bool is_z8_page(const QUrl &url);
