// Persisted messages: requests kept as files under "persist/" until they are sent.
#pragma once

void npersist_init();
