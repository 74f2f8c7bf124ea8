#include "host/browser/browser_schemes.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <utility>

scheme_handler::scheme_handler(answer_function answer, bool own_origin_only, QObject *parent)
    : QWebEngineUrlSchemeHandler(parent), answer_(std::move(answer)), own_origin_only_(own_origin_only) {}

bool scheme_handler::same_origin_or_none(const QUrl &requested, const QUrl &initiator) {
  if (initiator.isEmpty()) return true;
  return initiator.scheme() == requested.scheme();
}

void scheme_handler::requestStarted(QWebEngineUrlRequestJob *job) {
  const QUrl url = job->requestUrl();
  if (own_origin_only_ && !same_origin_or_none(url, job->initiator())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // The library reads the body after this returns; the job owns it. Qt
  // WebEngine takes no status from a handler, so a not-found answer shows
  // its page as any other.
  const scheme_answer answer = answer_(url.toString(QUrl::FullyEncoded));
  auto *body = new QBuffer(job);
  body->setData(answer.body);
  job->reply(answer.mime, body);
}
