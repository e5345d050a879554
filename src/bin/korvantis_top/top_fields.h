// What korvantis_top calls each figure and in which unit it shows it, in one table, so that
// the labels and their formats can later move onto a catalogue shared by every program.
#pragma once

#include <stdint.h>

#include <string>

enum Top_Unit {
   UNIT_BYTES,    // binary units with one decimal: "512 B", "1.5 KiB", "3.0 GiB"
   UNIT_RATE,     // bytes per second, as UNIT_BYTES with "/s"
   UNIT_PERCENT,  // whole percent
   UNIT_CENTI,    // hundredths of a second as [h:]mm:ss.cc
   UNIT_COUNT,    // a plain number
   UNIT_CELSIUS,  // degrees Celsius, one decimal
   UNIT_RPM,      // revolutions per minute
   UNIT_KHZ,      // kHz shown as GHz with one decimal
};

// The columns of the process table, in the order shown.
enum Top_Column {
   COLUMN_PID,
   COLUMN_USER,
   COLUMN_NICE,
   COLUMN_STATE,
   COLUMN_THREADS,
   COLUMN_CPU,
   COLUMN_RSS,
   COLUMN_VIRT,
   COLUMN_TIME,
   COLUMN_COMMAND,
   COLUMN_COUNT_
};

struct Top_Field {
   const char *label;  // the header shown
   int width;          // columns, 0 for the last one, which takes the rest
   bool left;          // aligned left
   Top_Unit unit;
};

extern const Top_Field TOP_COLUMNS[COLUMN_COUNT_];

// The labels of the figures outside the table.
struct Top_Labels {
   const char *cores, *memory, *swap, *video, *arc, *network, *file_systems, *sensors, *batteries;
};
extern const Top_Labels TOP_LABELS;

// A value in a unit, as the screen shows it.
std::string top_format(Top_Unit unit, double value);
// The same for the integer units (bytes, rates, hundredths).
std::string top_format_bytes(uint64_t bytes);
std::string top_format_rate(uint64_t bytes_per_second);
std::string top_format_centi(int64_t hundredths);
