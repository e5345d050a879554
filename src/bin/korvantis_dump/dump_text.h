// Text as korvantis_dump writes it: command lines and names come from the machine as raw
// bytes, so they are made valid UTF-8 before a JSON writer sees them, and CSV cells are
// quoted and guarded against spreadsheets that take them for formulas.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per maximal
// ill-formed subpart (as Unicode recommends, so "\xE2\x82" is one replacement, "\xFF\xFF"
// two). Returns the text itself when it is valid; otherwise a view of *scratch.
std::string_view utf8_clean(std::string_view text, std::string *scratch);

// A text field of a record: up to its first NUL, never past its size.
inline std::string_view record_text(const char *field, size_t size)
{
   size_t n = 0;
   while (n < size && field[n]) n++;
   return std::string_view(field, n);
}

// Appends one CSV cell holding text (RFC 4180): quoted when it holds a comma, a quote, CR
// or LF, quotes doubled. A text starting with = + - or @ gets a leading ' first, so that a
// spreadsheet shows it as text instead of running it as a formula.
// Out: a std::string, or anything with push_back(char) and append(std::string_view).
template <typename Out>
void csv_text_append(std::string_view text, Out *out)
{
   bool guard =
      !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@');
   bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
   if (quote) out->push_back('"');
   if (guard) out->push_back('\'');
   if (!quote) {
      out->append(text);
      return;
   }
   size_t from = 0;
   for (size_t q; (q = text.find('"', from)) != std::string_view::npos; from = q + 1) {
      out->append(text.substr(from, q + 1 - from));
      out->push_back('"');
   }
   out->append(text.substr(from));
   out->push_back('"');
}
