// The host's windows besides the main window. They are created once at
// start-up, in a fixed order, and shown and hidden from then on.
#pragma once

#include <QWidget>

#include "host/logoutput.h"
#include "host/syslogfrm.h"

class TNumPromptForm : public QWidget {};
class Tnotifyform : public QWidget {};
class Tsettings : public QWidget {};
class TWizForm : public QWidget {};
class TCommands : public QWidget {};
class TPromptForm : public QWidget {};
class TStatusForm : public QWidget {};
