// Text as korvantis_dump writes it: the records' text made valid UTF-8 (korvantis_text.h),
// and CSV cells quoted and guarded against spreadsheets that take them for formulas.
#pragma once

#include <string_view>

#include "korvantis_text.h"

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
