// The host's windows besides the main window, one file each. They are
// created once at start-up, in a fixed order, and shown and hidden from
// then on.
#pragma once

#include "host/cmdform.h"
#include "host/logoutput.h"
#include "host/notifyfrm.h"
#include "host/numfrm.h"
#include "host/promptfrm.h"
#include "host/settingsfrm.h"
#include "host/statusfrm.h"
#include "host/syslogfrm.h"
#include "host/wizfrm.h"
