// The metrics page: the machine and the exporter's own figures in the Prometheus text
// exposition format 0.0.4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "exporter_state.h"

#define EXPORTER_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"

// What one scrape renders; a copy taken under the follower's lock.
struct Exporter_View {
   // The latest complete state; NULL before the first one.
   std::shared_ptr<const Exporter_Machine> machine;
   // The state is current: when false only the exporter's own figures are served.
   bool up = false;
   // Seconds from the newest full pass in the log to now; negative when none was seen.
   double record_age = -1;
   uint64_t follow_restarts = 0;
   uint64_t log_errors = 0;
   // Scrapes answered before this one, and the seconds they took together.
   uint64_t scrapes = 0;
   double scrape_seconds = 0;
};

// The whole page.
std::string exporter_metrics_render(const Exporter_View &view);
// The machine's families alone, as the page writes them: what the history of the machine is
// made of, without the exporter's own figures (korvantis_dump's backfill).
std::string exporter_machine_render(const Exporter_Machine &machine);

// A label value as the text format writes it between its quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string exporter_label_escape(std::string_view value);
