/*
 * Finds ill-formed UTF-8 and repairs it. utf8_clean scans with utf8_sequence up to the first bad
 * spot; a text without one is returned as it came, otherwise the good prefix goes to the scratch
 * string and the rest is appended piece by piece.
 */
#include "korvantis_text.h"

size_t utf8_sequence(const unsigned char *p, size_t left, size_t *bad)
{
   unsigned char c = p[0];
   size_t need;
   unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
   if (c < 0x80) return 1;
   if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
   } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
   } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
   } else {
      *bad = 1;
      return 0;
   }
   // On a break k is the count of bytes that fitted: E2 82 41 stops at 2, so 41 is read again as a
   // character of its own.
   size_t k = 1;
   for (; k < need; k++) {
      if (k >= left) break;
      unsigned char b = p[k];
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
   }
   if (k == need) return need;
   *bad = k;
   return 0;
}

std::string_view utf8_clean(std::string_view text, std::string *scratch)
{
   const auto *p = reinterpret_cast<const unsigned char *>(text.data());
   size_t n = text.size(), i = 0;
   // Most texts are plain ASCII or valid: look before copying anything.
   for (;;) {
      while (i < n && p[i] < 0x80) i++;
      if (i == n) return text;
      size_t bad = 0, len = utf8_sequence(p + i, n - i, &bad);
      if (!len) break;
      i += len;
   }
   // text must not point into *scratch, which is overwritten here.
   scratch->assign(text.data(), i);
   while (i < n) {
      size_t bad = 0, len = utf8_sequence(p + i, n - i, &bad);
      if (len) {
         scratch->append(text.data() + i, len);
         i += len;
      } else {
         scratch->append(UTF8_REPLACEMENT);
         i += bad;
      }
   }
   return *scratch;
}
