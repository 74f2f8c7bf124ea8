// The font and message-bus libraries under Qt keep a few blocks until the
// process ends; the leak checker of the sanitizer tree is told so. Include
// this in one file of a test program that draws text or opens windows.
#pragma once

extern "C" const char *__lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }
