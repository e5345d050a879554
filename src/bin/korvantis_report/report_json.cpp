#include "report_json.h"

#include <stdint.h>

namespace {

constexpr const char _replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p (1 to 4), or 0.
size_t _sequence(const unsigned char *p, size_t left)
{
   unsigned char c = p[0];
   if (c < 0x80) return 1;
   size_t n;
   unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
   if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
   } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
   } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
   } else {
      return 0;
   }
   if (left < n) return 0;
   if (p[1] < lo || p[1] > hi) return 0;
   for (size_t k = 2; k < n; k++)
      if (p[k] < 0x80 || p[k] > 0xBF) return 0;
   return n;
}

}  // namespace

std::string report_utf8_clean(std::string_view text)
{
   std::string out;
   out.reserve(text.size());
   const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
   size_t left = text.size();
   while (left) {
      size_t n = _sequence(p, left);
      if (n == 0) {
         out += _replacement;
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
