// Opens addresses for a test instead of a browser: set it as the desktop
// services' handler of a scheme and read what was opened.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace hosttest {

class url_catcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl &url) { opened << url; }
};

}  // namespace hosttest
