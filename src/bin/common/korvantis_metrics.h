// The machine's metric families, decided once for korvantis_exporter's page and for
// korvantis_dump's OpenMetrics output: which families there are, in which order, with which
// series, labels and values. Names, HELP texts, types, labels and unit conversions are the
// field catalogue's (Prometheus's rules: base units, "_total" on counters, one label per kind
// of instance).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvantis_catalogue.h"
#include "korvantis_machine.h"

using Metrics_Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// One metric family and its samples, collected before anything of it is written, so that a
// family without any sample writes no HELP and TYPE lines either.
struct Metrics_Family {
   std::string_view name;  // as the samples carry it ("_total" on a counter)
   std::string_view type;  // "gauge", "counter" or "summary"
   std::string_view help;
   Catalogue_Unit unit = Catalogue_Unit::NONE;  // of the published values
   // One line per sample: "NAME{LABELS} VALUE" and the stamp, if any.
   std::string samples;
   // The field's unit and the published one, for values that change unit on the way.
   Catalogue_Unit from = Catalogue_Unit::NONE, to = Catalogue_Unit::NONE;
   // Written after each value: " SECONDS" for a sample of the past, empty for one of now.
   std::string_view stamp = {};
};

// The family of a catalogue metric.
Metrics_Family metrics_family(const Catalogue_Metric &metric);

// Adds a sample; `suffix` follows the family's name (a summary's "_sum", "_count").
void metrics_sample(Metrics_Family &family, const Metrics_Labels &labels, double value,
                    const char *suffix = "");
void metrics_sample(Metrics_Family &family, const Metrics_Labels &labels, uint64_t value,
                    const char *suffix = "");

// Appends the family as the Prometheus text format 0.0.4 writes it (HELP, TYPE, the samples);
// nothing for a family without samples.
void metrics_family_text(std::string &page, const Metrics_Family &family);

// Called with each family of the machine that has samples, in the page's order.
using Metrics_Emit = void (*)(const Metrics_Family &family, void *data);

// Every family of the machine: the cores, then, when the state holds a full pass, memory,
// sensors, power, batteries, network, file systems, the pressure totals and cgroups of the
// resource stream where recorded, and the busiest processes. Each sample
// carries `stamp` after its value.
void metrics_machine_write(const Exporter_Machine &machine, std::string_view stamp,
                           Metrics_Emit emit, void *data);

// A label value as the text formats write it between its quotes: backslash, double quote and
// line feed escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string metrics_label_escape(std::string_view value);
