// What every platform's process sampler shares: the list of records of their own, the
// freeing of a Process_Info and its filling into the fixed record.
#include "system/processes.h"

#include "system/system_root.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A text of a sample record as a text of its own.
bool _text_own(char **text, const char *previous)
{
   if (!*text || *text != previous) return true;
   *text = strdup(previous);
   return *text != nullptr;
}

}  // namespace

Eina_List *process_list_get(const Eina_Hash *previous, bool reread_all)
{
   Process_Sample sample;
   process_sample_get(previous, reread_all, &sample);
   Eina_List *list = nullptr;
   for (size_t i = 0; i < sample.count; i++) {
      Process_Info &s = sample.records[i];
      auto *prev =
         previous ? static_cast<const Process_Info *>(eina_hash_find(previous, &s.pid)) : nullptr;
      auto *proc = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
      if (proc) {
         *proc = s;
         bool ok = _text_own(&proc->command, prev ? prev->command : nullptr);
         ok = _text_own(&proc->arguments, prev ? prev->arguments : nullptr) && ok;
         ok = _text_own(&proc->thread_name, prev ? prev->thread_name : nullptr) && ok;
         if (!ok) EINA_LOG_ERR("safety check failed: copy == NULL");
         list = eina_list_append(list, proc);
         continue;
      }
      EINA_LOG_ERR("safety check failed: proc == NULL");
      if (process_text_owned(s.command, prev ? prev->command : nullptr)) free(s.command);
      if (process_text_owned(s.arguments, prev ? prev->arguments : nullptr)) free(s.arguments);
      if (process_text_owned(s.thread_name, prev ? prev->thread_name : nullptr))
         free(s.thread_name);
   }
   return list;
}

void process_info_free(Process_Info *proc)
{
   if (!proc) return;
   void *data;
   EINA_LIST_FREE(proc->threads, data) process_info_free(static_cast<Process_Info *>(data));
   free(proc->command);
   free(proc->arguments);
   free(proc->thread_name);
   free(proc);
}

void process_record_fill(const Process_Info *proc, Process_Record *out)
{
   if (!proc || !out) return;
   memset(out, 0, sizeof(*out));
   out->pid = proc->pid;
   out->ppid = proc->ppid;
   out->uid = proc->uid;
   out->nice = proc->nice;
   out->priority = proc->priority;
   out->cpu_id = proc->cpu_id;
   out->num_threads = proc->num_threads;
   out->cpu_time = proc->cpu_time;
   out->cpu_usage = proc->cpu_usage;
   out->run_time = proc->run_time;
   out->start = proc->start;
   out->mem_size = proc->mem_size;
   out->mem_virt = proc->mem_virt;
   out->mem_rss = proc->mem_rss;
   out->mem_shared = proc->mem_shared;
   // By the time a record is written the process monitor has put rates into these slots.
   out->rate_1 = proc->counter_1;
   out->rate_2 = proc->counter_2;
   out->rate_3 = proc->counter_3;
   out->rate_4 = proc->counter_4;
   if (proc->command) system_copy(out->command, sizeof(out->command), proc->command);
   if (proc->arguments) system_copy(out->arguments, sizeof(out->arguments), proc->arguments);
   system_copy(out->state, sizeof(out->state),
               std::string_view(proc->state, strnlen(proc->state, sizeof(proc->state))));
   system_copy(out->wchan, sizeof(out->wchan),
               std::string_view(proc->wchan, strnlen(proc->wchan, sizeof(proc->wchan))));
   out->num_files = proc->num_files;
   out->is_idle = proc->is_idle;
   out->is_kernel = proc->is_kernel;
   out->is_initial = proc->is_initial;
   out->tid = proc->tid;
   if (proc->thread_name)
      system_copy(out->thread_name, sizeof(out->thread_name), proc->thread_name);
   out->extra_count = int32_t(eina_list_count(proc->extra));
   out->threads_count = int32_t(eina_list_count(proc->threads));
   out->children_count = int32_t(eina_list_count(proc->children));

   // The path: the first word of the arguments, else of the command.
   const char *text = proc->arguments && proc->arguments[0] ? proc->arguments : proc->command;
   if (!text || !text[0]) return;
   size_t count = 0;
   // White space as the C locale knows it; bytes above 0x7f are never white space.
   while (text[count] &&
          !((unsigned char)text[count] < 0x80 && isspace((unsigned char)text[count])))
      count++;
   size_t len = count ? count : strlen(text);
   system_copy(out->path, sizeof(out->path), std::string_view(text, len));
}
