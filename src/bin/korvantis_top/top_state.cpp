/*
 * Copies a client snapshot into a Top_State that outlives the callback, and works out the average
 * core load and the account names. A full pass replaces the lists and the processes; a frame
 * between passes replaces the cores alone, so the time stays that of the last pass.
 */
#include "top_state.h"

#include <pwd.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "korvantis_text.h"

namespace {

// The cast is unchecked: T must be the type the list holds. A null list is an empty one in Eina.
template <typename T>
void _list(std::vector<T> &out, const Eina_List *list)
{
   out.clear();
   const Eina_List *l;
   void *item;
   EINA_LIST_FOREACH(list, l, item) out.push_back(*static_cast<const T *>(item));
}

Top_Process _process(const Process_Record &r)
{
   Top_Process p;
   p.pid = r.pid;
   p.ppid = r.ppid;
   p.uid = r.uid;
   p.nice = r.nice;
   p.threads = r.num_threads;
   p.cpu = r.cpu_usage;
   p.rss = r.mem_rss;
   p.virt = r.mem_virt;
   p.cpu_time = r.cpu_time;
   p.start = r.start;
   p.io = r.rate_1 + r.rate_2;
   p.kernel = r.is_kernel;
   p.command = record_text(r.command);
   p.arguments = record_text(r.arguments);
   p.state = record_text(r.state);
   return p;
}

}  // namespace

void top_state_take(Top_State &state, const Korvantis_Snapshot *s)
{
   state.valid = true;
   state.time = s->time;
   state.gap = s->gap;
   _list(state.cores, s->cores);
   state.memory = s->memory;
   _list(state.sensors, s->sensors);
   state.power = s->power;
   _list(state.batteries, s->batteries);
   _list(state.network, s->network);
   _list(state.file_systems, s->file_systems);
   state.processes.clear();
   const Eina_List *l;
   void *item;
   EINA_LIST_FOREACH(s->processes, l, item)
   state.processes.push_back(_process(*static_cast<const Process_Record *>(item)));
}

void top_state_cores(Top_State &state, const Eina_List *cores)
{
   _list(state.cores, cores);
}

// The plain mean: cores at 50 and 100 give 75. The -1 keeps "no cores" apart from idle ones, which
// give 0.
double top_cores_busy(const std::vector<Core_Info> &cores)
{
   if (cores.empty()) return -1;
   double sum = 0;
   for (const Core_Info &c : cores) sum += c.percent;
   return sum / double(cores.size());
}

const std::string &top_user_name(uint32_t uid)
{
   // Looked up from the main loop and the loading threads alike.
   static std::mutex lock;
   // Entries are never erased and a rehash does not move them, so the returned reference stays
   // valid after the lock is released. A failed lookup is kept too, as the number.
   static std::unordered_map<uint32_t, std::string> names;
   std::lock_guard<std::mutex> hold(lock);
   auto found = names.find(uid);
   if (found != names.end()) return found->second;
   struct passwd pw, *result = nullptr;
   char buffer[4096];
   std::string name = std::to_string(uid);
   if (getpwuid_r(uid_t(uid), &pw, buffer, sizeof(buffer), &result) == 0 && result &&
       result->pw_name && *result->pw_name)
      name = result->pw_name;
   return names.emplace(uid, name).first->second;
}
