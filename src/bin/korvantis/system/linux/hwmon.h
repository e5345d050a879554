// hwmon chips as both kernel layouts register them, and which chips and thermal zones report
// the CPU, for the sensors and the cores readers.
#pragma once

#include <string>
#include <vector>

struct Hwmon_Chip {
   std::string name;    // the chip's name attribute
   std::string inputs;  // the directory holding its tempN_* and fanN_* attributes
};

// Whether the chip reports the CPU's temperatures: Intel's coretemp, AMD's k10temp or
// zenpower.
bool hwmon_is_cpu_chip(const std::string &name);
// Whether a thermal zone of this type is the CPU's (its package or cores).
bool thermal_is_cpu_zone(const char *type);

// Whether file is an input attribute of the kind ("temp" or "fan"): kindN_input, N digits.
bool hwmon_is_input(const std::string &file, const char *kind);

// The chips of /sys/class/hwmon under the readers' root, in natural order (hwmon2 before
// hwmon10); chips without a readable name are left out. Chips registered the older way keep
// their name and attributes in their device/ directory only: the chip's own directory is
// taken when it holds any input, its device/ directory when only that one does.
std::vector<Hwmon_Chip> hwmon_chips();
