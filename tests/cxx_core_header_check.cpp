// The unstable face alone, as C++: the C check compiled in a translation unit of its own.
#include "c_core_header_check.c"
