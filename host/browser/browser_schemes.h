// The browser's own schemes as Qt WebEngine asks for them: each request is
// answered whole from one of the scheme classes (z8_scheme, file_scheme).
#pragma once

#include <QWebEngineUrlSchemeHandler>
#include <functional>

#include "host/browser/scheme_request.h"

class scheme_handler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  using answer_function = std::function<scheme_answer(const QString &address)>;

  // With "own_origin_only" a request is refused when a page of another
  // origin (another scheme) started it; the host's own loads and typed
  // addresses have no starting page and pass.
  scheme_handler(answer_function answer, bool own_origin_only, QObject *parent = nullptr);

  void requestStarted(QWebEngineUrlRequestJob *job) override;

  // Whether a request for "requested" that a page at "initiator" started
  // may be answered under own_origin_only.
  static bool same_origin_or_none(const QUrl &requested, const QUrl &initiator);

 private:
  answer_function answer_;
  bool own_origin_only_;
};
