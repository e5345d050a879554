// The screen as lines of cells: each cell one character of one or two columns with how it is
// shown. Every text that reaches a line goes through line_put, which makes control
// characters, invalid UTF-8 and characters without a width visible as plain text, so that no
// process name can move the cursor, change the terminal or break the layout.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

enum Top_Attr : uint8_t {
   ATTR_NORMAL,
   ATTR_HEADER,    // the table's header, the top line
   ATTR_SELECTED,  // the selected row
   ATTR_LOW,       // bars: low, middle, high share
   ATTR_MID,
   ATTR_HIGH,
   ATTR_DIM,      // labels, gaps
   ATTR_MESSAGE,  // a message on the last line
   ATTR_MARK,     // the moment on the timeline
};

struct Cell {
   char32_t ch;    // 0 on the second column of a wide character
   uint8_t width;  // 1 or 2 (0 for the second column of a wide one)
   Top_Attr attr;
};

struct Line {
   std::vector<Cell> cells;  // one per column
   int columns() const
   {
      return int(cells.size());
   }
};

// Makes the character set UTF-8 for the widths of characters (the locale's own settings are
// not read). True when it could.
bool top_locale_set();

// Appends text (raw bytes, trusted or not) to the line in attr, at most up to `limit` columns
// of the line (a wide character that would cross it is left out). Returns the columns added.
int line_put(Line &line, std::string_view text, Top_Attr attr = ATTR_NORMAL, int limit = 1 << 30);
// Pads the line with spaces in attr to `columns`.
void line_pad(Line &line, int columns, Top_Attr attr = ATTR_NORMAL);
// Text right-aligned in a field of `width` columns (cut when longer).
void line_put_right(Line &line, std::string_view text, int width, Top_Attr attr = ATTR_NORMAL);
// The columns text takes once made safe.
int text_columns(std::string_view text);
// Appends the code point in UTF-8.
void utf8_append(std::string &out, char32_t cp);
// The line as UTF-8 text, trailing spaces dropped.
std::string line_text(const Line &line);
