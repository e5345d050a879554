// The tracking-table pass shared by the kinds with many objects (cores, sensors, batteries,
// network interfaces, file systems), and the per-second rates of network and file systems.
#pragma once

#include <Korvantis_Client.h>

#include <string>

#include "log/korvantis_log.h"
#include "log/korvantis_stream.h"
#include "monitor/monitor_change.h"

// What is particular to one kind.
struct Monitor_Kind {
   const Stream_Kind *stream;  // message type, record size, where the id lies
   // The table key of a record.
   void (*key)(const uint8_t *record, std::string &key);
   // The order of the full list: true when a sorts before b.
   bool (*before)(const uint8_t *a, const uint8_t *b);
   // Work on a record before it is stored or compared (rates); may be null.
   void (*prepare)(Korvantis *korvantis, uint8_t *record, const std::string &key);
   // Work on the fresh record against the stored copy before the two are compared field by
   // field through the stream's table (a figure computed from both); may be null.
   void (*compare)(Korvantis *korvantis, uint8_t *stored, uint8_t *fresh);
   // An object that vanished (its rate sample goes with it); may be null.
   void (*vanished)(const std::string &key);
   // True when the fresh records are the pass's own: they move into the table as they are
   // added and are freed otherwise, with the list. False: they stay the caller's, and the
   // table takes copies.
   bool owns_fresh;
};

// One pass over a kind (a null table is created, its objects stored without a record):
// with `list`, one MESSAGE_REFRESH of every stored object in list order; then a MESSAGE_DEL
// for each stored object whose key no fresh record has; then, in sample order, changes of
// the objects already stored and a MESSAGE_ADD of each new one. A key that comes twice in
// one sample is taken from its first record. Returns true when the table was created now.
// `target` names the stream the records go to and the ids the objects are numbered from;
// null: the main stream and korvantis->unique_ids.
struct Monitor_Target {
   Log_Stream *stream;
   Eina_List **ids;
};
bool monitor_track_pass(Korvantis *korvantis, Eina_Hash **table, const Monitor_Kind &kind,
                        Eina_List *fresh, bool list, const Monitor_Target *target = nullptr);

// A cumulative counter pair and the time of its last sample.
struct Rate_Sample {
   uint64_t first;
   uint64_t second;
   uint32_t time;
};

// Per-second rates of two cumulative counters a and b under key: 0 for a key seen the first
// time and for a counter that went backwards; else the increase over the seconds since the
// key's last sample (the interval when none passed, at least 1). The sample takes a, b and
// poll_time. The rate table is created on first use.
void monitor_rates(Korvantis *korvantis, Eina_Hash **rates, const std::string &key, uint64_t a,
                   uint64_t b, uint64_t *rate_a, uint64_t *rate_b);
// Forgets the sample of a key that vanished.
void monitor_rates_forget(Eina_Hash *rates, const std::string &key);
// Frees a rate table and forgets it.
void monitor_rates_free(Eina_Hash **rates);
