// The trigger engine and the trigger table.
#pragma once

void trigger_init();
