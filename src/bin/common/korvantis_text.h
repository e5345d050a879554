// Text of the records as the programs write it out: a record's fixed-size text fields hold
// raw bytes from the machine (command lines, names), cut at their first NUL and made valid
// UTF-8 before a JSON writer or a metrics page sees them.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string>
#include <string_view>

// A text field of a record: up to its first NUL, never past its size.
inline std::string_view record_text(const char *field, size_t size)
{
   return std::string_view(field, strnlen(field, size));
}
template <size_t N>
std::string_view record_text(const char (&field)[N])
{
   return record_text(field, N);
}

// Length of the well-formed UTF-8 sequence at p (1 to 4 of the `left` bytes there), or 0
// when the bytes there are none (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a sequence cut short); *bad then holds the length of their
// maximal ill-formed subpart, at least 1.
size_t utf8_sequence(const unsigned char *p, size_t left, size_t *bad);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal
// ill-formed subpart (as Unicode recommends, so "\xE2\x82" is one replacement, "\xFF\xFF"
// two). Returns the text itself when it is valid; otherwise a view of *scratch.
std::string_view utf8_clean(std::string_view text, std::string *scratch);

// U+FFFD in UTF-8.
constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";
