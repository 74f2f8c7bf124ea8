// The print road moves runs of plain bytes at once; the byte-at-a-time path
// it started from stays, behind this switch, so that tests can run both on
// one stream and compare every output. Set TAVOLY_BYTE_PATH=1 in the
// environment before the engine starts, or call byte_path_set in a test
// that links the modules directly.
#pragma once

// True when every module of the road takes its bytes one at a time.
bool byte_path_only();
void byte_path_set(bool only);
// Reads TAVOLY_BYTE_PATH; called when the engine starts.
void byte_path_from_environment();
