// The host's windows besides the main window, one file each. They are
// created once at start-up, in a fixed order, and shown and hidden from
// then on.
#pragma once

#include "host/windows/cmdform.h"
#include "host/windows/logoutput.h"
#include "host/windows/notifyfrm.h"
#include "host/windows/numfrm.h"
#include "host/windows/promptfrm.h"
#include "host/windows/settingsfrm.h"
#include "host/windows/statusfrm.h"
#include "host/windows/syslogfrm.h"
#include "host/windows/wizfrm.h"
