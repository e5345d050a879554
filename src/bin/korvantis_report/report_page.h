// The report as one HTML file: uPlot and the page's script and style embedded, the data as
// JSON inside a <script type="application/json"> element.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "report_data.h"

struct Report_Meta {
   std::string source_label;  // what `source` is: the host that made the report, or a file
   std::string source;
   uint32_t window_start = 0;  // the window asked for
   uint32_t window_end = 0;
   int64_t made = 0;  // when the report was made
   int errors = 0;    // files of the window the library could not read to their end
   // Those files: the name of each, the hour it holds (its start; 0 when unknown) and the
   // byte where its damage begins.
   struct Damaged {
      std::string file;
      uint32_t hour = 0;
      uint64_t offset = 0;
   };
   std::vector<Damaged> damaged;
};

// The page's data, as JSON (not yet made safe for HTML).
std::string report_json(const Report &report, const Report_Meta &meta);
// The whole page.
std::string report_page(const Report &report, const Report_Meta &meta);
// Writes the page to path; false with *error set.
bool report_page_write(const std::string &path, const std::string &page, std::string *error);
