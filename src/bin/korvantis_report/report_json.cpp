/*
 * Two filters for text on its way into the page: one mends raw strings before they are written as
 * JSON, the other escapes finished JSON so that it can stand inside a script element.
 */
#include "report_json.h"

#include "korvantis_text.h"

std::string report_utf8_clean(std::string_view text)
{
   std::string out;
   out.reserve(text.size());
   const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
   size_t left = text.size();
   while (left) {
      // A length of 0 means no valid sequence starts here. The loop then steps one byte and
      // ignores bad, so a final E2 82 gives two replacement characters.
      size_t bad, n = utf8_sequence(p, left, &bad);
      if (n == 0) {
         out += UTF8_REPLACEMENT;
         n = 1;
      } else {
         out.append(reinterpret_cast<const char *>(p), n);
      }
      p += n;
      left -= n;
   }
   return out;
}

std::string report_json_for_html(std::string_view json)
{
   std::string out;
   out.reserve(json.size() + json.size() / 64);
   for (size_t i = 0; i < json.size(); i++) {
      char c = json[i];
      switch (c) {
         case '<':
            out += "\\u003c";
            break;
         case '>':
            out += "\\u003e";
            break;
         case '&':
            out += "\\u0026";
            break;
         case '\xE2':
            // U+2028 and U+2029 (E2 80 A8, E2 80 A9)
            if (i + 2 < json.size() && json[i + 1] == '\x80' &&
                (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
               out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
               // Together with the loop's own i++ this passes the three bytes.
               i += 2;
               break;
            }
            out += c;
            break;
         default:
            out += c;
      }
   }
   return out;
}
