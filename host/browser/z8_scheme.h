// z8:// answers what the engine holds: "guid/" + identifier a data block of
// the configuration (pictures with their MIME type), "var/" + name a page
// that scripts put into the engine table ext_html, "default/" the browser
// window's empty start page.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

#include "host/browser/scheme_request.h"
#include "host/engine/slave_host.h"

class z8_scheme {
 public:
  // The engine as the scheme asks it; slave_host's find_object and
  // get_lua_value fit, and tests give stand-ins.
  struct engine {
    std::function<std::optional<engine_object>(const QByteArray &guid)> object;
    std::function<QByteArray(const QByteArray &table, const QByteArray &field)> lua_value;
  };

  // The status text of the start page.
  static constexpr char kProductName[] = "Tavoly";

  explicit z8_scheme(engine source);

  scheme_answer answer(const QString &address) const;

 private:
  engine engine_;
};

// The answer for a slave_host's engine; the host outlives the scheme.
z8_scheme::engine z8_engine_of(const slave_host &host);
