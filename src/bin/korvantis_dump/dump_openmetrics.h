// The window as OpenMetrics text with timestamps, for a Prometheus backfill: the families,
// names, labels and units korvantis_exporter serves (its own rendering of the machine decides
// them), one sample a full pass, each family once with all its series, each series with all
// its seconds, ending "# EOF".
//
// The samples are spooled to one unnamed temporary file per family as the replay goes; the
// end groups each family's file by series in passes of a bounded buffer.
#pragma once

#include <Korvantis_Client.h>
#include <stdio.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dump_output.h"
#include "exporter_state.h"

struct Openmetrics_Family {
   std::string name;  // as the exporter names it (counters with "_total")
   std::string type;
   std::string help;
   FILE *spool = nullptr;
};

struct Openmetrics_Writer {
   size_t top = 10;  // processes with series, the busiest of each pass
   // The bytes of lines a pass over one family's spool holds at most.
   size_t budget = size_t(64) << 20;
   Exporter_Disk_Sums sums;
   std::unique_ptr<Exporter_Machine> previous;
   bool started_over = true;
   std::vector<Openmetrics_Family> families;
   std::unordered_map<std::string, size_t> index;
   int error = 0;  // errno of a spool that could not be made or written
   Openmetrics_Writer() = default;
   Openmetrics_Writer(const Openmetrics_Writer &) = delete;
   Openmetrics_Writer &operator=(const Openmetrics_Writer &) = delete;
   ~Openmetrics_Writer();
};

// One full pass of the replay: its samples, stamped with its time.
void openmetrics_snapshot(Openmetrics_Writer &w, const Korvantis_Snapshot &snapshot);
// The record has a gap: counters summed from rates start again from the next pass.
void openmetrics_gap(Openmetrics_Writer &w);
// Writes every family to out, then "# EOF"; false when a spool failed (w.error).
bool openmetrics_finish(Openmetrics_Writer &w, Output &out);

// The OpenMetrics family of an exporter's family: counters lose "_total".
std::string openmetrics_family_name(std::string_view name, std::string_view type);
// The unit a family's name ends with (bytes, seconds, ratio, hertz, celsius, rpm); empty for
// none.
std::string_view openmetrics_unit(std::string_view family);
