// The site link's key for enciphered message types, read from the file
// "link.key" in the data directory: 32 hexadecimal digits (the 16 key bytes
// in order), in a regular file that only its owner may read or write. Any
// other file leaves the link without a key.
#pragma once

constexpr const char *NET_KEY_FILE = "link.key";

// Gives the site link its key, or none; 0 when a key was set.
int netkey_load();
