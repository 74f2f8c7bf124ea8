// dcef:// answers local files and folder listings below one root folder.
// The address's first segment (a drive letter on the terminals it came
// from) is checked and then ignored; the rest is a path below the root.
// Nothing outside the root, no hidden name and nothing but regular files
// and folders is ever answered: those are not found.
#pragma once

#include <QString>
#include <optional>

#include "host/browser/scheme_request.h"

class file_scheme {
 public:
  explicit file_scheme(QString root);

  scheme_answer answer(const QString &address) const;

 private:
  // The canonical path of "relative" when it exists within "root" (the
  // canonical root) and neither it nor any folder on the way is hidden.
  static std::optional<QString> confined(const QString &root, const QString &relative);
  static bool inside_root(const QString &root, const QString &canonical);
  static scheme_answer listing(const QString &root, const QString &folder, const QString &shown);

  QString root_;  // looked up at each request: it may come and go
};
