// The processes pass: the process table compared with the last pass and written as a list
// (snapshot ticks), deletes, adds and per-field changes. A process is the same object only
// while its pid and its start time stay the same; its pid is its id in every message.
#include "monitor/monitor.h"

#include "log/korvantis_stream.h"
#include "monitor/monitor_change.h"
#include "system/processes.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct Free_Deleter {
   void operator()(void *p) const
   {
      free(p);
   }
};
using Record_Ptr = std::unique_ptr<Process_Record, Free_Deleter>;

Record_Ptr _record_new()
{
   return Record_Ptr(static_cast<Process_Record *>(malloc(sizeof(Process_Record))));
}

// What a pass works with, kept from pass to pass (the sampling thread's) so that a pass over
// processes it knows allocates nothing: the sample, the pids and start times it holds
// (sorted), the pids gone, the stored records in pid order, and the two records compared.
struct Pass_State {
   Process_Sample sample;
   std::vector<Process_Info *> fresh;  // per sample record: the record to compare and store
   std::vector<std::pair<int32_t, int64_t>> current;
   std::vector<int32_t> gone;
   std::vector<const Process_Info *> all;
   Record_Ptr old_rec, new_rec;
};

Pass_State g_pass;

// A record of its own for a sample record, which hands its texts over.
Process_Info *_info_new(Process_Info *sampled)
{
   auto *proc = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   if (!proc) {
      EINA_LOG_ERR("safety check failed: proc == NULL");
      return nullptr;
   }
   *proc = *sampled;
   sampled->command = sampled->arguments = sampled->thread_name = nullptr;
   return proc;
}

// Frees the texts that a sample record owns (see Process_Sample).
void _texts_free(Process_Info *sampled, const Process_Info *stored)
{
   if (process_text_owned(sampled->command, stored ? stored->command : nullptr))
      free(sampled->command);
   if (process_text_owned(sampled->arguments, stored ? stored->arguments : nullptr))
      free(sampled->arguments);
   if (process_text_owned(sampled->thread_name, stored ? stored->thread_name : nullptr))
      free(sampled->thread_name);
   sampled->command = sampled->arguments = sampled->thread_name = nullptr;
}

// The stored record takes the fresh figures in place: a text only where it changed.
void _store(Process_Info *stored, Process_Info *fresh)
{
   if (fresh->command != stored->command) free(stored->command);
   if (fresh->arguments != stored->arguments) free(stored->arguments);
   if (fresh->thread_name != stored->thread_name) free(stored->thread_name);
   *stored = *fresh;
   fresh->command = fresh->arguments = fresh->thread_name = nullptr;
}

// A process seen for the first time: its raw counters become the previous ones, its rates
// start at 0.
void _record_first(Process_Info *proc, uint32_t poll_time)
{
   proc->counter_1_prev = proc->counter_1;
   proc->counter_2_prev = proc->counter_2;
   proc->counter_3_prev = proc->counter_3;
   proc->counter_4_prev = proc->counter_4;
   proc->stamp = poll_time;
   proc->counters_stamp = poll_time;
   proc->counter_1 = proc->counter_2 = proc->counter_3 = proc->counter_4 = 0;
   proc->counter_1_total = proc->counter_2_total = 0;
}

uint64_t _increment(uint64_t now, uint64_t before)
{
   return now >= before ? now - before : 0;  // a counter that went backwards moved by 0
}

// The per-second rates of fresh against stored, which replace fresh's raw counters. Counters
// the sampler took over from the last pass moved by 0; the next read ones are divided by the
// time since the counters were read last, so a quiet spell never shows as a burst.
void _rates(Process_Info *fresh, const Process_Info *stored, uint32_t poll_time, uint32_t elapsed)
{
   uint64_t raw_1 = fresh->counter_1, raw_2 = fresh->counter_2;
   uint64_t raw_3 = fresh->counter_3, raw_4 = fresh->counter_4;
   fresh->counter_1_prev = raw_1;
   fresh->counter_2_prev = raw_2;
   fresh->counter_3_prev = raw_3;
   fresh->counter_4_prev = raw_4;
   fresh->stamp = poll_time;
   uint32_t divisor = elapsed;
   if (fresh->counters_kept) {
      fresh->counters_stamp = stored->counters_stamp;
   } else {
      fresh->counters_stamp = poll_time;
      if (poll_time > stored->counters_stamp) divisor = poll_time - stored->counters_stamp;
   }
   fresh->counter_1_total = stored->counter_1_total + _increment(raw_1, stored->counter_1_prev);
   fresh->counter_2_total = stored->counter_2_total + _increment(raw_2, stored->counter_2_prev);
   fresh->counter_1 = (fresh->counter_1_total - stored->counter_1_total) / divisor;
   fresh->counter_2 = (fresh->counter_2_total - stored->counter_2_total) / divisor;
   fresh->counter_3 = _increment(raw_3, stored->counter_3_prev) / divisor;
   fresh->counter_4 = _increment(raw_4, stored->counter_4_prev) / divisor;
}

// The head of a list message of count records.
void _list_head(Korvantis *korvantis, uint32_t count)
{
   log_stream_header(korvantis, &korvantis->log, EVENT_MESSAGE,
                     Message_Header{MESSAGE_REFRESH, PROCESSES, count});
}

// Every stored process by pid ascending, as one list message: the bytes that
// korvantis_log_process_list_write writes for the same records.
void _list_write(Korvantis *korvantis, const Eina_Hash *table)
{
   std::vector<const Process_Info *> &all = g_pass.all;
   all.clear();
   eina_hash_foreach(
      table,
      [](const Eina_Hash *, const void *, void *data, void *fdata) -> Eina_Bool {
         static_cast<std::vector<const Process_Info *> *>(fdata)->push_back(
            static_cast<const Process_Info *>(data));
         return EINA_TRUE;
      },
      &all);
   std::sort(all.begin(), all.end(),
             [](const Process_Info *a, const Process_Info *b) { return a->pid < b->pid; });
   // Filled one at a time into one record: a list of every process is never held twice.
   Process_Record *record = g_pass.new_rec.get();
   _list_head(korvantis, uint32_t(all.size()));
   for (const Process_Info *proc : all) {
      process_record_fill(proc, record);
      log_stream_write(&korvantis->log, record, sizeof(Process_Record));
   }
}

// Pids of the stored processes that the sample no longer holds with the same start time.
const std::vector<int32_t> &_gone(const Eina_Hash *table, const Process_Sample &sample)
{
   g_pass.current.clear();
   for (size_t i = 0; i < sample.count; i++)
      g_pass.current.emplace_back(sample.records[i].pid, sample.records[i].start);
   std::sort(g_pass.current.begin(), g_pass.current.end());
   g_pass.gone.clear();
   eina_hash_foreach(
      table,
      [](const Eina_Hash *, const void *, void *data, void *) -> Eina_Bool {
         auto *proc = static_cast<const Process_Info *>(data);
         auto found = std::lower_bound(g_pass.current.begin(), g_pass.current.end(),
                                       std::make_pair(proc->pid, INT64_MIN));
         if (found == g_pass.current.end() || found->first != proc->pid ||
             found->second != proc->start)
            g_pass.gone.push_back(proc->pid);
         return EINA_TRUE;
      },
      nullptr);
   return g_pass.gone;
}

// Compares the stored process with its fresh sample and writes a change record for every field
// that moved; true when one was written.
bool _changes_write(Korvantis *korvantis, Process_Info *fresh, const Process_Info *stored,
                    Process_Record *old_rec, Process_Record *new_rec)
{
   uint32_t elapsed = korvantis->poll_time > stored->stamp ? korvantis->poll_time - stored->stamp
                                                           : uint32_t(korvantis->interval);
   if (elapsed == 0) elapsed = 1;
   if (fresh != stored) _rates(fresh, stored, korvantis->poll_time, elapsed);
   process_record_fill(stored, old_rec);
   process_record_fill(fresh, new_rec);

   // Hundredths of a second per second: percent of one CPU. Taken in unsigned arithmetic so
   // that no pair of times can overflow.
   int64_t used = int64_t(uint64_t(new_rec->cpu_time) - uint64_t(old_rec->cpu_time));
   int64_t usage = used / int64_t(elapsed);
   fresh->cpu_usage = new_rec->cpu_usage = double(usage);
   fresh->is_idle = new_rec->is_idle = usage == 0 ? EINA_TRUE : EINA_FALSE;

   return monitor_fields_change(
      korvantis, *stream_kind(log_stream_format(&korvantis->log), PROCESSES), uint32_t(fresh->pid),
      reinterpret_cast<uint8_t *>(old_rec), reinterpret_cast<const uint8_t *>(new_rec));
}

}  // namespace

void korvantis_log_process_list_write(Korvantis *korvantis, Eina_List *records)
{
   uint32_t count = eina_list_count(records);
   if (count == 0) return;
   _list_head(korvantis, count);
   void *data;
   EINA_LIST_FREE(records, data)
   {
      log_stream_write(&korvantis->log, data, sizeof(Process_Record));
      free(data);
   }
}

bool korvantis_log_process_write(Korvantis *korvantis, Eina_Hash **processes)
{
   if (!g_pass.old_rec) g_pass.old_rec = _record_new();
   if (!g_pass.new_rec) g_pass.new_rec = _record_new();
   if (!g_pass.old_rec || !g_pass.new_rec) {
      EINA_LOG_ERR("safety check failed: rec == NULL");
      return false;
   }
   Process_Sample &sample = g_pass.sample;
   process_sample_get(*processes, korvantis->snapshot, &sample);
   uint32_t poll_time = korvantis->poll_time;
   std::vector<Process_Info *> &fresh = g_pass.fresh;
   fresh.clear();
   for (size_t i = 0; i < sample.count; i++) fresh.push_back(&sample.records[i]);

   if (!*processes) {
      *processes = eina_hash_int32_new(EINA_FREE_CB(process_info_free));
      if (!*processes) {
         EINA_LOG_ERR("safety check failed: *processes == NULL");
         for (size_t i = 0; i < sample.count; i++) _texts_free(&sample.records[i], nullptr);
         return false;
      }
      // The first pass stores the sample itself; this tick's snapshot lists it.
      for (Process_Info *&proc : fresh) {
         if (eina_hash_find(*processes, &proc->pid)) continue;
         Process_Info *own = _info_new(proc);
         if (!own) continue;
         proc = own;
         _record_first(proc, poll_time);
         if (eina_hash_add(*processes, &proc->pid, proc)) proc->is_initial = EINA_TRUE;
      }
   }
   Eina_Hash *table = *processes;

   if (korvantis->snapshot && eina_hash_population(table) > 0) _list_write(korvantis, table);

   for (int32_t pid : _gone(table, sample)) {
      Message_Header msg = {MESSAGE_DEL, PROCESSES, uint32_t(pid)};
      log_stream_header(korvantis, &korvantis->log, EVENT_MESSAGE, msg);
      eina_hash_del_by_key(table, &pid);
   }

   bool changed = false;
   Process_Record *old_rec = g_pass.old_rec.get(), *new_rec = g_pass.new_rec.get();
   for (size_t i = 0; i < fresh.size(); i++) {
      Process_Info *proc = fresh[i];
      auto *stored = static_cast<Process_Info *>(eina_hash_find(table, &proc->pid));
      if (!stored) {
         Process_Info *own = proc;
         if (proc == &sample.records[i]) {
            own = _info_new(proc);
            if (!own) {
               _texts_free(proc, nullptr);
               continue;
            }
         }
         _record_first(own, poll_time);
         process_record_fill(own, new_rec);
         Message_Header msg = {MESSAGE_ADD, PROCESSES, 1};
         log_stream_obj_write(korvantis, &korvantis->log, EVENT_MESSAGE, msg, new_rec,
                              sizeof(Process_Record));
         if (!eina_hash_add(table, &own->pid, own)) process_info_free(own);
         continue;
      }
      changed |= _changes_write(korvantis, proc, stored, old_rec, new_rec);
      if (proc != stored) _store(stored, proc);
   }
   return changed;
}
