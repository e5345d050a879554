// korvantis_dump --summary: one line per process seen in a window, gathered from the
// window's snapshots. A process is its pid and its start time, so that a pid the kernel gave
// again is another process.
#pragma once

#include <Korvantis_Client.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "dump_fields.h"

struct Summary_Process {
   int32_t pid = 0;
   int64_t start = 0;               // Unix seconds
   std::string command, arguments;  // raw bytes of its last record
   uint32_t first_seen = 0, last_seen = 0;
   int64_t cpu_from = 0;  // CPU time at its first record, or 0 when it started in the window
   int64_t cpu_to = 0;    // CPU time at its last record; both in hundredths of a second
   double usage_sum = 0, usage_peak = 0;  // percent of one CPU
   uint32_t records = 0;
   int64_t resident_peak = 0;  // bytes
   bool ended = false;         // gone before the last full pass of the window
};

struct Summary {
   uint32_t window_start = 0;
   uint32_t last_pass = 0;  // the time of the last snapshot taken in
   std::vector<Summary_Process> processes;
   std::unordered_map<uint64_t, std::vector<size_t>> by_pid;  // indexes into processes
};

// Takes in the processes of one snapshot of the window.
void summary_add(Summary &summary, const Korvantis_Snapshot &snapshot);

// The processes by CPU time used in the window, most first (ties by first seen, then pid), at
// most `top` of them (0: all), with `ended` set.
std::vector<const Summary_Process *> summary_sorted(Summary &summary, size_t top);

// The CPU time a process used in the window, in hundredths of a second.
int64_t summary_cpu_used(const Summary_Process &p);

// One JSON line, one CSV row (after summary_csv_header) of a process.
void summary_json_line(Record_Writer &w, const Summary_Process &p);
void summary_csv_header(Record_Writer &w);
void summary_csv_row(Record_Writer &w, const Summary_Process &p);
