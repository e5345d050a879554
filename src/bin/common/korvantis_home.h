// The environment every program on the user's files checks first, before EFL starts: EFL,
// given no usable home and no runtime directory, gives up with an abort or makes directories
// of its own. The check the programs share rests on korvantis_cache_dir_get alone, which is
// NULL unless HOME is usable.
#pragma once

// True when HOME is usable: an existing directory named by an absolute path that every path
// below it fits. Otherwise says why in one line on standard error, the same in every program:
// "ERR: HOME is not set" (unset or empty), "ERR: HOME is too long", or "ERR: HOME (PATH) is
// not an existing absolute directory".
bool home_check();

// True when the control socket has a place: a usable XDG_RUNTIME_DIR, or else a usable HOME
// (refused as home_check refuses it).
bool home_socket_check();
