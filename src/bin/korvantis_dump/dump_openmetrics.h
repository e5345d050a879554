// korvantis_dump --format openmetrics: the window as OpenMetrics text with a timestamp on every
// sample, for a Prometheus to take in as blocks of its past. The families, names, labels and
// units are korvantis_exporter's (korvantis_metrics.h decides both), one sample per series and
// second. OpenMetrics writes each family once with all its samples together, while the replay
// gives the window second by second: each family's samples go to a temporary file of its own
// as they come, so that memory holds one second and the files' buffers, never the window, and
// the files are joined at the end.
#pragma once

#include <Korvantis_Client.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dump_output.h"
#include "korvantis_machine.h"

// The exporter's default count of busiest processes given series.
constexpr size_t OPENMETRICS_TOP_DEFAULT = 10;
// The exporter's bound on it.
constexpr size_t OPENMETRICS_TOP_MAX = 10000;

struct Openmetrics_Family {
   std::string_view name, type, help;  // as the exporter's page names them
   std::string_view unit;              // OpenMetrics's unit, or empty
   int fd = -1;                        // the samples so far, in a removed temporary file
   std::string buffer;                 // samples not yet written to it
};

struct Openmetrics {
   size_t top = OPENMETRICS_TOP_DEFAULT;
   std::string dir;  // the temporary directory, empty until the first family
   Exporter_Disk_Sums sums;
   bool started_over = true;  // the next second comes after a gap, or is the first
   bool written = false;
   uint32_t last = 0;                         // the last second written
   std::vector<Openmetrics_Family> families;  // in the order they first had samples
   std::unordered_map<std::string_view, size_t> index;
   int error = 0;  // errno of a temporary file that could not be made or written
};

// Adds the samples of the snapshot's second (a snapshot of a second already written, and one
// of a stopped daemon, add none), with the resource figures of that second (may be NULL).
void openmetrics_snapshot(Openmetrics &om, const Korvantis_Snapshot &snapshot,
                          const Korvantis_Resources *resources = nullptr);
// The record has a gap here: the file systems' sums start again (as the exporter's do).
void openmetrics_gap(Openmetrics &om);
// Writes every family to out, each with its samples, and "# EOF". False (om.error set) when a
// temporary file failed.
bool openmetrics_finish(Openmetrics &om, Output &out);
// Closes the temporary files and removes their directory.
void openmetrics_close(Openmetrics &om);
