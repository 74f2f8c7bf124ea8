// Setting up the browser library at start-up: the schemes the host serves
// itself are made known to it before the application object exists, and the
// rest of the host asks here whether the browser window can be made.
#pragma once

#include <QString>

inline constexpr char kZ8SchemeName[] = "z8";
inline constexpr char kFileSchemeName[] = "dcef";

// Registers "z8" and, with "with_files" (the DEBUG switch), "dcef", and
// prepares the application for web views. Before QApplication is made.
// False, and the browser stays unavailable, where its pages cannot run:
// no page process, no screen, or root with Chromium's sandbox on (Chromium
// would end the whole program).
bool setup_browser_library(bool with_files);
// Whether setup_browser_library succeeded; false before it runs.
bool browser_available();
// Why it did not; empty when it did or never ran.
QString browser_problem();
// Whether "dcef" was registered.
bool file_scheme_registered();
