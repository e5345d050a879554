// The stable face alone, as C++: the C check compiled in a translation unit of its own.
#include "c_header_check.c"
