/*
 * Turns raw bytes into cells and cells back into UTF-8. Measuring and writing share one walk over
 * the text, so the columns counted for a string match the cells it gets. Widths beyond ASCII come
 * from wcwidth, which follows LC_CTYPE, so top_locale_set has to run before such text is measured
 * or written.
 */
#include "top_text.h"

#include <locale.h>
#include <stdio.h>
#include <wchar.h>

#include "korvantis_text.h"

namespace {

// A wide character gets a second, empty cell, so that the number of cells stays the number of
// columns.
void _cell(Line &line, char32_t ch, int width, Top_Attr attr)
{
   line.cells.push_back(Cell{ch, uint8_t(width), attr});
   if (width == 2) line.cells.push_back(Cell{0, 0, attr});
}

// The characters text shows as, each with its width: visible ASCII in place of what cannot
// be shown, "^[" for a C0 control and DEL, "\xFF" for a byte that is no UTF-8, "<U+200B>"
// for a character without a width of its own (C1 controls, combining and format characters).
template <typename Put>
void _walk(std::string_view text, Put put)
{
   const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
   size_t left = text.size();
   std::string visible;
   while (left > 0) {
      size_t bad = 0;
      size_t n = utf8_sequence(p, left, &bad);
      visible.clear();
      if (n == 0) {
         char hex[8];
         for (size_t k = 0; k < bad; k++) {
            snprintf(hex, sizeof(hex), "\\x%02X", p[k]);
            visible += hex;
         }
         for (char c : visible) put(char32_t(c), 1);
         p += bad;
         left -= bad;
         continue;
      }
      char32_t cp = p[0];
      if (n == 2) cp = char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
      if (n == 3) cp = char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
      if (n == 4)
         cp = char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 |
              char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
      p += n;
      left -= n;
      // Escape, 0x1B, plus 0x40 is 0x5B, which shows as ^[. DEL would land outside ASCII this way,
      // so it gets its ? by hand.
      if (cp < 0x20 || cp == 0x7F) {
         put(U'^', 1);
         put(cp == 0x7F ? U'?' : char32_t(cp + 0x40), 1);
         continue;
      }
      int width = cp < 0x7F ? 1 : wcwidth(wchar_t(cp));
      if (width == 1 || width == 2) {
         put(cp, width);
         continue;
      }
      char name[16];
      snprintf(name, sizeof(name), "<U+%04X>", unsigned(cp));
      for (const char *c = name; *c; c++) put(char32_t(*c), 1);
   }
}

}  // namespace

bool top_locale_set()
{
   return setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
}

int line_put(Line &line, std::string_view text, Top_Attr attr, int limit)
{
   int added = 0;
   // Once a character does not fit, the later ones are dropped too; otherwise a narrow one could
   // slip in after a wide one left out. The limit counts the columns this call adds, not those
   // already on the line.
   bool full = false;
   _walk(text, [&](char32_t ch, int width) {
      if (full) return;
      if (added + width > limit) {
         full = true;
         return;
      }
      _cell(line, ch, width, attr);
      added += width;
   });
   return added;
}

void line_pad(Line &line, int columns, Top_Attr attr)
{
   while (line.columns() < columns) _cell(line, U' ', 1, attr);
}

int text_columns(std::string_view text)
{
   int columns = 0;
   _walk(text, [&](char32_t, int width) { columns += width; });
   return columns;
}

// With the line at column 10, a width of 6 and a text of 4 columns, it pads to 12 and writes up to
// 16. The last pad fills the column left over when a wide character is cut.
void line_put_right(Line &line, std::string_view text, int width, Top_Attr attr)
{
   int n = text_columns(text);
   int start = line.columns();
   if (n < width) line_pad(line, start + width - n, attr);
   line_put(line, text, attr, width - (line.columns() - start));
   line_pad(line, start + width, attr);
}

void utf8_append(std::string &out, char32_t cp)
{
   if (cp < 0x80) {
      out += char(cp);
   } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
   } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
   } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
   }
}

std::string line_text(const Line &line)
{
   std::string out;
   // The empty second cell of a wide character would otherwise add a NUL byte.
   for (const Cell &c : line.cells)
      if (c.width > 0) utf8_append(out, c.ch);
   size_t end = out.find_last_not_of(' ');
   out.resize(end == std::string::npos ? 0 : end + 1);
   return out;
}
