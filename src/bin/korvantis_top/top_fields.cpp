/*
 * Turns raw figures into the short texts of the screen and holds the table of column headers,
 * widths and units. top_format picks the form by unit and hands bytes, rates and hundredths on to
 * the integer functions; a rate is the byte text with a suffix. No state is kept between calls.
 */
#include "top_fields.h"

#include <stdio.h>

// Rows stand in the order of Top_Column: a column added or moved there has to be added or moved
// here too.
const Top_Field TOP_COLUMNS[COLUMN_COUNT_] = {
   {"PID", 7, false, UNIT_COUNT},   {"USER", 9, true, UNIT_COUNT},
   {"NI", 3, false, UNIT_COUNT},    {"S", 1, true, UNIT_COUNT},
   {"THR", 4, false, UNIT_COUNT},   {"CPU%", 5, false, UNIT_PERCENT},
   {"RSS", 9, false, UNIT_BYTES},   {"VIRT", 9, false, UNIT_BYTES},
   {"TIME", 11, false, UNIT_CENTI}, {"COMMAND", 0, true, UNIT_COUNT},
};

const Top_Labels TOP_LABELS = {"CPU", "Mem", "Swp", "GPU", "ARC", "Net", "Disk", "Sens", "Bat"};

std::string top_format_bytes(uint64_t bytes)
{
   static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
   char text[32];
   if (bytes < 1024) {
      snprintf(text, sizeof(text), "%llu B", (unsigned long long)bytes);
      return text;
   }
   double v = double(bytes);
   int u = 0;
   // The stop at 6 keeps u inside units. 1536 bytes give 1.5 and u = 1, "1.5 KiB"; 1048550 bytes
   // leave the loop at 1023.97 KiB and become "1.0 MiB" below.
   while (v >= 1024.0 && u < 6) {
      v /= 1024.0;
      u++;
   }
   // 1023.96 KiB would print as "1024.0 KiB": one unit up instead.
   if (v >= 1023.95 && u < 6) {
      v /= 1024.0;
      u++;
   }
   snprintf(text, sizeof(text), "%.1f %s", v, units[u]);
   return text;
}

std::string top_format_rate(uint64_t bytes_per_second)
{
   return top_format_bytes(bytes_per_second) + "/s";
}

std::string top_format_centi(int64_t hundredths)
{
   if (hundredths < 0) hundredths = 0;
   int64_t cc = hundredths % 100;
   int64_t seconds = hundredths / 100;
   // 754321 hundredths are 7543 seconds and 21: h = 2, m = 125 % 60 = 5, s = 43, shown as
   // "2:05:43.21".
   int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
   char text[48];
   if (h > 0)
      snprintf(text, sizeof(text), "%lld:%02lld:%02lld.%02lld", (long long)h, (long long)m,
               (long long)s, (long long)cc);
   else
      snprintf(text, sizeof(text), "%02lld:%02lld.%02lld", (long long)m, (long long)s,
               (long long)cc);
   return text;
}

std::string top_format(Top_Unit unit, double value)
{
   char text[48];
   switch (unit) {
      case UNIT_BYTES:
         // Converting a negative double to an unsigned integer is undefined, so it becomes 0
         // first.
         return top_format_bytes(value < 0 ? 0 : uint64_t(value));
      case UNIT_RATE:
         return top_format_rate(value < 0 ? 0 : uint64_t(value));
      case UNIT_CENTI:
         return top_format_centi(int64_t(value));
      case UNIT_PERCENT:
         snprintf(text, sizeof(text), "%.0f%%", value);
         return text;
      case UNIT_CELSIUS:
         // The literal is split before the C, which is a hex digit and would otherwise be read as
         // part of the \xB0 escape.
         snprintf(text, sizeof(text),
                  "%.1f\xC2\xB0"
                  "C",
                  value);
         return text;
      case UNIT_RPM:
         snprintf(text, sizeof(text), "%.0f rpm", value);
         return text;
      case UNIT_KHZ:
         snprintf(text, sizeof(text), "%.1f GHz", value / 1e6);
         return text;
      case UNIT_COUNT:
         break;
   }
   snprintf(text, sizeof(text), "%.0f", value);
   return text;
}
