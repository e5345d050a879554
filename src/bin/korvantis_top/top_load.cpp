/*
 * Reads the record by replaying a time window on a client handle made for that one call. A moment
 * load keeps the last snapshot of a few seconds; the timeline and history loads walk a longer
 * window and fold each snapshot into buckets of out.step seconds, where -1 means nothing recorded.
 * Callbacks reach their load through the data pointer, and the replay has ended and the handle is
 * deleted before a load returns. The caller sets step, and for a history pid and start,
 * beforehand.
 */
#include "top_load.h"

#include <Korvantis_Client.h>

#include <string.h>

#include <algorithm>

#include "korvantis_window.h"

namespace {

// A window a moment is looked for in: full passes come once a second at the shortest
// interval, every few seconds at the longest.
constexpr uint32_t MOMENT_LOOKBACK = 5;

// What the callbacks of one moment load share. The interval is kept apart from the state because
// ticks and snapshots arrive in separate callbacks.
struct Moment_Load {
   Top_State *state;
   uint32_t interval = 1;
   bool seen = false;
   std::string damaged;
};

void _quiet_notice(Korvantis_Client *, int32_t, uint32_t, const char *, void *) {}

// The first damage a load meets is the one said: the file and where in it.
void _keep_damage(std::string &kept, Korvantis_Client *client, const char *message)
{
   if (kept.empty()) kept = top_damage_text(client, message);
}

void _moment_error(Korvantis_Client *client, const char *message, void *data)
{
   _keep_damage(static_cast<Moment_Load *>(data)->damaged, client, message);
}

// Runs for each snapshot of the window, so the last one at or before the moment is what remains.
// The interval is set after the take, so that the one from the ticks stands.
void _moment_snapshot(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Moment_Load &load = *static_cast<Moment_Load *>(data);
   top_state_take(*load.state, s);
   top_resources_take(load.state->resources, client, load.state->processes);
   load.state->interval = load.interval;
   load.seen = true;
}

void _moment_tick(Korvantis_Client *, const Korvantis_Tick *tick, void *data)
{
   static_cast<Moment_Load *>(data)->interval = tick->interval ? tick->interval : 1;
}

// A replay of [from, to] on a handle of this thread, quiet.
struct Walk_Load {
   uint32_t from, to;
   const Top_Progress *progress;
   // No percentage equals -1, so the first snapshot reports progress even at 0.
   int shown = -1;
   bool stopped = false;
   std::function<void(const Korvantis_Snapshot *)> each;
   std::string damaged;
};

void _walk_error(Korvantis_Client *client, const char *message, void *data)
{
   _keep_damage(static_cast<Walk_Load *>(data)->damaged, client, message);
}

void _walk_snapshot(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Walk_Load &w = *static_cast<Walk_Load *>(data);
   // The snapshot is folded in before progress is asked, so one that leads to a stop still counts.
   // The clamp keeps the unsigned subtraction from wrapping: with from 1000 and to 1200, a
   // snapshot at 1050 gives 50 * 100 / 200 = 25. Progress is called only when the percentage
   // changes, and only then can the walk be stopped.
   w.each(s);
   int percent =
      w.to > w.from
         ? int(uint64_t(std::clamp(s->time, w.from, w.to) - w.from) * 100 / (w.to - w.from))
         : 100;
   if (percent != w.shown) {
      w.shown = percent;
      if (!(*w.progress)(percent)) {
         w.stopped = true;
         korvantis_client_stop(client);
      }
   }
}

// False when no handle could be made or progress asked to stop. Damage met on the way does not
// make it false; it is left in w.damaged.
bool _walk(Walk_Load &w)
{
   Korvantis_Client *client = korvantis_client_add();
   if (!client) return false;
   korvantis_client_error_callback_set(client, _walk_error, &w);
   korvantis_client_notice_callback_set(client, _quiet_notice, nullptr);
   korvantis_client_snapshot_callback_set(client, _walk_snapshot, &w);
   korvantis_client_replay_time_start_set(client, w.from);
   korvantis_client_replay_time_end_set(client, w.to);
   korvantis_client_replay(client);
   korvantis_client_del(client);
   return !w.stopped;
}

// Needs t >= from and a step above 0, since the subtraction is unsigned. With a step of 60 and
// from 1000, the time 1130 falls in bucket 130 / 60 = 2.
size_t _bucket(uint32_t from, uint32_t step, uint32_t t)
{
   return size_t((t - from) / step);
}

constexpr uint32_t DAY = 86400;

}  // namespace

std::string top_damage_text(Korvantis_Client *client, const char *message)
{
   const char *file = nullptr;
   uint64_t offset = 0;
   // The message stands alone when there is no file name, as a std::string cannot be built from a
   // null pointer.
   if (!korvantis_client_damage_get(client, &file, &offset, nullptr) || !file) return message;
   return std::string(file) + " at byte " + std::to_string(offset) + ": " + message;
}

bool top_moment_parse(const char *text, time_t now, time_t *out)
{
   if (text && text[0] == '-') {
      long seconds;
      // "-15m" is parsed as "15m", 900 seconds, and gives now - 900. A duration longer than now is
      // refused, so the result is not negative.
      if (!window_duration_parse(text + 1, &seconds) || seconds > now) return false;
      *out = now - seconds;
      return true;
   }
   return window_time_parse(text, now, out);
}

// Loads into a local state and moves it to *out only on success. The live view relies on this: it
// passes its own state and falls back on the snapshot at hand when this returns false.
bool top_moment_load(uint32_t t, Top_State *out, std::string *error, std::string *damaged)
{
   Top_State state;
   Moment_Load load{&state, 1, false, {}};
   Korvantis_Client *client = korvantis_client_add();
   if (!client) {
      *error = "cannot read the history";
      return false;
   }
   korvantis_client_error_callback_set(client, _moment_error, &load);
   korvantis_client_notice_callback_set(client, _quiet_notice, nullptr);
   korvantis_client_snapshot_callback_set(client, _moment_snapshot, &load);
   korvantis_client_tick_callback_set(client, _moment_tick, &load);
   // Near zero the subtraction would wrap to a huge start time.
   korvantis_client_replay_time_start_set(client, t > MOMENT_LOOKBACK ? t - MOMENT_LOOKBACK : 0);
   korvantis_client_replay_time_end_set(client, t);
   korvantis_client_replay(client);
   korvantis_client_del(client);
   // Handed over before the check for a snapshot, so the caller learns of damage when no moment
   // was found too.
   if (damaged) *damaged = load.damaged;
   if (!load.seen) {
      *error = "no record at " + window_local_text(t);
      return false;
   }
   *out = std::move(state);
   return true;
}

void top_timeline_load(Top_Timeline &out, uint32_t from, uint32_t to, const Top_Progress &progress)
{
   out.from = from;
   out.to = to;
   // The end is inclusive, hence one bucket more than the index distance.
   out.busy.assign(_bucket(from, out.step, to) + 1, -1);
   std::vector<double> sum(out.busy.size(), 0);
   std::vector<int> count(out.busy.size(), 0);
   Walk_Load w{from, to, &progress, -1, false, {}, {}};
   w.each = [&](const Korvantis_Snapshot *s) {
      // A time outside the window would index past the vectors.
      if (s->time < from || s->time > to) return;
      const Eina_List *l;
      void *item;
      double total = 0;
      int n = 0;
      EINA_LIST_FOREACH(s->cores, l, item)
      {
         total += static_cast<const Core_Info *>(item)->percent;
         n++;
      }
      // Without cores there is no mean to take, and the bucket stays as it was.
      if (n == 0) return;
      size_t b = _bucket(from, out.step, s->time);
      sum[b] += total / n;
      count[b]++;
      // A running mean of the snapshots' means: cores at 20 and 60 give 40, and a second snapshot
      // at 60 makes the bucket (40 + 60) / 2 = 50.
      out.busy[b] = sum[b] / count[b];
   };
   out.done = _walk(w);
   out.damaged = w.damaged;
   out.progress = 100;
}

void top_history_load(Top_History &out, uint32_t from, uint32_t to, const Top_Progress &progress)
{
   out.from = from;
   out.to = to;
   size_t n = _bucket(from, out.step, to) + 1;
   out.cpu.assign(n, -1);
   out.rss.assign(n, -1);
   out.io.assign(n, -1);
   Walk_Load w{from, to, &progress, -1, false, {}, {}};
   w.each = [&](const Korvantis_Snapshot *s) {
      if (s->time < from || s->time > to) return;
      const Eina_List *l;
      void *item;
      bool here = false;
      EINA_LIST_FOREACH(s->processes, l, item)
      {
         const Process_Record &p = *static_cast<const Process_Record *>(item);
         // A start of 0 matches on the pid alone.
         if (p.pid != out.pid || (out.start && p.start != out.start)) continue;
         size_t b = _bucket(from, out.step, s->time);
         // Buckets hold peaks, not means, so a short burst stays visible. The initial -1 gives way
         // to the first value.
         out.cpu[b] = std::max(out.cpu[b], p.cpu_usage);
         out.rss[b] = std::max(out.rss[b], double(p.mem_rss));
         out.io[b] = std::max(out.io[b], double(p.rate_1 + p.rate_2));
         if (!out.first_seen) out.first_seen = s->time;
         out.last_seen = s->time;
         here = true;
         break;
      }
      // Seen before and gone now: ended (a later process of the same pid has another start).
      if (out.first_seen && !here && !s->gap) out.ended = true;
      if (here) out.ended = false;
   };
   out.done = _walk(w);
   out.damaged = w.damaged;
   out.progress = 100;
}

// Returns 0 as well when the span reaches back to time zero or before, where now - span would
// wrap.
uint32_t top_history_oldest(uint32_t now)
{
   uint32_t span = korvantis_client_history_span();
   if (span <= TOP_RECENT_SPAN || span >= now) return 0;
   return now - span;
}

void top_history_earlier(Top_History &h, const Top_Progress &progress)
{
   // With h.from 500000, h.oldest 450030 and a step of 60, 49970 seconds round down to back =
   // 49920, which is 832 buckets.
   if (!top_history_has_earlier(h)) return;
   // Whole buckets only, so that the ones loaded keep their bounds.
   uint32_t back = std::min(DAY, h.from - h.oldest) / h.step * h.step;
   Top_History before;
   before.pid = h.pid;
   before.start = h.start;
   before.step = h.step;
   h.done = false;
   h.progress = 0;
   top_history_load(before, h.from - back, h.from - 1, progress);
   // A stopped load leaves the buckets and bounds of h untouched, with h.done still false.
   if (!before.done) return;
   auto prepend = [](std::vector<double> &to, const std::vector<double> &earlier, size_t n) {
      to.insert(to.begin(), earlier.begin(), earlier.begin() + std::ptrdiff_t(n));
   };
   size_t n = back / h.step;
   // Exactly n buckets must go in front, or the loaded ones would no longer match their times once
   // h.from moves back.
   before.cpu.resize(n, -1);
   before.rss.resize(n, -1);
   before.io.resize(n, -1);
   prepend(h.cpu, before.cpu, n);
   prepend(h.rss, before.rss, n);
   prepend(h.io, before.io, n);
   h.from -= back;
   // An earlier sighting moves first_seen back; last_seen changes only if the process was not seen
   // in the part already loaded.
   if (before.first_seen) {
      if (!h.last_seen) {
         h.last_seen = before.last_seen;
         h.ended = true;  // seen that day and not since
      }
      h.first_seen = before.first_seen;
   }
   if (h.damaged.empty()) h.damaged = before.damaged;
   h.done = true;
   h.progress = 100;
}
