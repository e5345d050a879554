// The process sampler: one Process_Info per process of the machine, and its fixed form. Each
// platform's folder has its own process_sample_get; the list, the record's freeing and its
// filling are shared.
#pragma once

#include <Korvantis_Client.h>

#include <vector>

// One process in memory, allocated zero-filled; freed with process_info_free.
struct Process_Info {
   int32_t pid;
   int32_t ppid;
   uint32_t uid;  // effective user id
   int8_t nice;
   int8_t priority;  // the kernel's priority field, cut to 8 bits (20 at nice 0)
   int32_t cpu_id;   // CPU the process runs on or last ran on
   int32_t num_threads;
   int64_t cpu_time;               // user plus system time, hundredths of a second
   double cpu_usage;               // percent of one CPU; 0 from the sampler
   int64_t run_time;               // whole seconds since the process started, rounded
   int64_t start;                  // start time, seconds since the epoch
   int64_t mem_size;               // virtual size, bytes
   int64_t mem_virt;               // virtual size, bytes
   int64_t mem_rss;                // resident size, bytes
   int64_t mem_shared;             // resident shared pages, bytes
   uint64_t counter_1, counter_2;  // bytes read and written at the storage layer
   uint64_t counter_1_prev, counter_2_prev;
   uint64_t counter_1_total, counter_2_total;
   uint64_t counter_3, counter_4;  // bytes passed through read and write calls
   uint64_t counter_3_prev, counter_4_prev;
   uint32_t stamp;
   uint32_t counters_stamp;  // poll_time of the pass that last read the raw counters
   Eina_Bool counters_kept;  // the sampler took the raw counters over from the last pass
   // Resident pages as the stat file gives them: the kernel's quick per-CPU estimate, off by
   // up to a batch of pages per CPU, so only the sign that resident memory moved.
   int64_t rss_estimate;
   char *command;    // short command name
   char *arguments;  // the command line joined by single spaces; NULL when unknown
   char state[32];
   char wchan[32];
   Eina_List *extra;
   int32_t num_files;  // open file descriptors; 0 when not permitted to look
   Eina_Bool is_idle;
   Eina_Bool is_kernel;
   Eina_Bool is_initial;
   int32_t tid;
   char *thread_name;
   Eina_List *threads;
   Eina_List *children;
};

// New list of Process_Info, one per process in the order /proc lists them; NULL (an empty
// list) when nothing can be read. The caller owns the list and its records.
//
// `previous` is the process monitor's table of the last pass (pid -> Process_Info), or NULL.
// A record there with the same pid and start time is the same process, and spares files:
// - in state D (uninterruptible sleep) the process keeps its previous arguments and command:
//   reading the command line of a process that sleeps holding its memory-map lock blocks
//   the reader. A process in D with no previous record gets its kernel name as both.
// - unless `reread_all`, a process whose cpu_time, state and kernel name are all unchanged
//   cannot have changed its open files, io counters, wait channel or command line either:
//   those are taken from the previous record (its raw counters from counter_*_prev) and
//   counters_kept is set; its resident and shared memory too while the stat file's estimate
//   of its resident pages stays the same.
Eina_List *process_list_get(const Eina_Hash *previous = nullptr, bool reread_all = true);

// One pass of the sampler without a record of its own per process: what process_list_get
// reads, in the same order and by the same rules, into records that the caller keeps from
// pass to pass (their number is `count`; the vector only grows). A text of a record is
// either the very pointer of the same text in the record of `previous` for the same process
// (same pid and start time), which stays that record's, or the sample's own, which the
// caller frees or hands on before the next pass. The records' other fields are as
// process_list_get's.
struct Process_Sample {
   std::vector<Process_Info> records;
   size_t count = 0;
};
void process_sample_get(const Eina_Hash *previous, bool reread_all, Process_Sample *sample);
// Whether a text of a sample record is its own (see Process_Sample).
inline bool process_text_owned(const char *text, const char *previous_text)
{
   return text && text != previous_text;
}

// The sampler keeps descriptors of the files it reads again and again open from pass to
// pass, within a budget of the process's descriptor limit; these say how it went.
struct Process_Descriptors {
   size_t kept;       // descriptors held now
   size_t budget;     // how many it may hold (the soft limit less the reserve and connections)
   size_t processes;  // processes of the last pass read through kept descriptors
   size_t opened;     // processes of the last pass whose files were opened for that pass alone
   bool fd_size;      // open files counted from the size of the fd directory, not its listing
};
Process_Descriptors process_descriptors();
// Counts open files by listing the fd directory even where the kernel gives its size (the
// benchmark measures both ways); false goes back to what the kernel offers.
void process_fd_listing_force(bool force);
// Sets the descriptor budget for the tests (SIZE_MAX: the one the limit gives).
void process_descriptor_budget_set(size_t budget);
// Frees a record with its threads and texts; NULL is ignored.
void process_info_free(Process_Info *proc);
// Fills the 8720-byte record from proc; does nothing when either is NULL.
void process_record_fill(const Process_Info *proc, Process_Record *out);
