// Writes live logs with the product's own writer functions, for the client's tests, its
// benchmark and the seed corpus of its fuzzer.
#pragma once

#include <Korvantis_Client.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"

namespace kvlog {

// T must be a plain struct that memset may clear. The builders below start from this because
// Log_Writer writes whole structs as raw bytes, so padding and the unused tails of the char arrays
// end up in the log too and have to be zero.
template <typename T>
T zeroed()
{
   T t;
   memset(&t, 0, sizeof(t));
   return t;
}

// The id is narrowed to 16 bits for id and top_id while unique_id keeps all of it: 65537 gives id
// 1 but unique_id 65537.
inline Core_Info core(int32_t id, int8_t percent = 10, int32_t freq = 2000000, int32_t temp = 40)
{
   Core_Info c = zeroed<Core_Info>();
   snprintf(c.name, sizeof(c.name), "cpu%i", id);
   c.id = uint16_t(id);
   c.top_id = uint16_t(id);
   c.percent = percent;
   c.freq = freq;
   c.temp = temp;
   c.unique_id = id;
   return c;
}

inline Sensor_Info sensor(int32_t id, double value)
{
   Sensor_Info s = zeroed<Sensor_Info>();
   snprintf(s.name, sizeof(s.name), "hwmon%i", id);
   snprintf(s.child_name, sizeof(s.child_name), "temp1");
   s.value = value;
   s.unique_id = id;
   return s;
}

// percent is stored as given and not worked out from current and full, so the caller keeps the
// three consistent.
inline Battery_Info battery(int32_t id, uint32_t full, uint32_t current, float percent)
{
   Battery_Info b = zeroed<Battery_Info>();
   snprintf(b.name, sizeof(b.name), "bat%i", id);
   snprintf(b.vendor, sizeof(b.vendor), "ACME");
   snprintf(b.model, sizeof(b.model), "X1");
   b.charge_full = full;
   b.charge_current = current;
   b.percent = percent;
   b.present = 1;
   b.unique_id = id;
   return b;
}

inline Interface_Info iface(int32_t id, uint64_t in, uint64_t out)
{
   Interface_Info i = zeroed<Interface_Info>();
   snprintf(i.name, sizeof(i.name), "eth%i", id);
   i.total_in = in;
   i.total_out = out;
   i.unique_id = id;
   return i;
}

inline File_System_Info file_system(int32_t id, uint64_t total, uint64_t used)
{
   File_System_Info f = zeroed<File_System_Info>();
   snprintf(f.path, sizeof(f.path), "/dev/sda%i", id);
   snprintf(f.mount, sizeof(f.mount), "/mnt/%i", id);
   snprintf(f.type_name, sizeof(f.type_name), "ext4");
   f.total = total;
   f.used = used;
   f.unique_id = id;
   return f;
}

inline Process_Record process(int32_t pid, const char *command = "worker")
{
   Process_Record p = zeroed<Process_Record>();
   p.pid = pid;
   p.ppid = 1;
   p.uid = 1000;
   p.num_threads = 1;
   p.cpu_time = 100;
   p.mem_size = 1 << 24;
   p.mem_rss = 1 << 22;
   snprintf(p.command, sizeof(p.command), "%s", command);
   snprintf(p.arguments, sizeof(p.arguments), "/usr/bin/%s --serve", command);
   snprintf(p.state, sizeof(p.state), "S");
   snprintf(p.path, sizeof(p.path), "/usr/bin/%s", command);
   return p;
}

// A writer on the live log of the current HOME. Each call appends to the tick's buffer;
// frame() writes the tick as one LZ4 frame.
struct Log_Writer {
   Korvantis k{};
   explicit Log_Writer(uint32_t time, int32_t interval = 1)
   {
      // k starts zeroed, and hour 0 is also midnight, so the closed state has to be set explicitly
      // before the log is opened.
      k.log.hour = KORVANTIS_LOG_CLOSED;
      k.poll_time = time;
      k.interval = interval;
      korvantis_log_open(&k);
   }
   ~Log_Writer()
   {
      // A test may call close() itself before the writer goes out of scope, as one_pass_history()
      // does. This check relies on the buffer being null after that close.
      if (k.log.buffer) korvantis_log_close(&k);
   }
   // A copy would share the log buffer, and both destructors would close it.
   Log_Writer(const Log_Writer &) = delete;
   Log_Writer &operator=(const Log_Writer &) = delete;

   // The record calls take no time of their own. This one writes nothing and only moves poll_time
   // for what follows, so call it before the first record of a tick.
   void at(uint32_t time)
   {
      k.poll_time = time;
   }
   void event(Event_Type type)
   {
      korvantis_log_header(&k, type, Message_Header{0, 0, 0});
   }
   void broadcast()
   {
      event(EVENT_BROADCAST);
   }
   void snapshot()
   {
      event(EVENT_SNAPSHOT);
   }
   // The number in the header is the count of items, and an empty vector gives a null list with
   // number 0. Nothing checks that T is the struct that belongs to type; a mismatch writes records
   // of the wrong size.
   template <typename T>
   void list(uint32_t kind, uint32_t type, const std::vector<T> &items)
   {
      Eina_List *l = nullptr;
      for (const T &t : items) l = eina_list_append(l, &t);
      korvantis_log_list_write(&k, EVENT_MESSAGE,
                               Message_Header{kind, type, uint32_t(items.size())}, l, sizeof(T));
      // Frees the list nodes only. They point into items, which still owns the structs and must
      // outlive the write.
      eina_list_free(l);
   }
   template <typename T>
   void refresh(uint32_t type, const std::vector<T> &items)
   {
      list(MESSAGE_REFRESH, type, items);
   }
   template <typename T>
   void add(uint32_t type, const T &item)
   {
      korvantis_log_obj_write(&k, EVENT_MESSAGE, Message_Header{MESSAGE_ADD, type, 1}, &item,
                              sizeof(T));
   }
   void memory(const Memory_Info &m)
   {
      korvantis_log_obj_write(&k, EVENT_MESSAGE, Message_Header{MESSAGE_REFRESH, MEMORY, 1}, &m,
                              sizeof(m));
   }
   void power(uint8_t ac)
   {
      korvantis_log_obj_write(&k, EVENT_MESSAGE, Message_Header{MESSAGE_REFRESH, POWER, 1}, &ac, 1);
   }
   // A deletion has no payload: the id travels in the header's number field, where list() puts a
   // count.
   void del(uint32_t type, uint32_t id)
   {
      korvantis_log_header(&k, EVENT_MESSAGE, Message_Header{MESSAGE_DEL, type, id});
   }
   void diff(uint32_t type, uint32_t id, int64_t delta)
   {
      korvantis_log_diff(&k, Message_Header{MESSAGE_CHANGE, type, id}, delta);
   }
   // The memory monitor's encoding: the unsigned difference shifted to pages.
   void memory_diff(uint32_t type, uint64_t from, uint64_t to, uint32_t number = 0)
   {
      // The subtraction wraps and the shift is logical, so a fall is not a small negative number.
      // From 4096 to 12288 gives 2; from 8192 to 4096 gives 2^52 - 1, which shifted back left by
      // 12 is 2^64 - 4096, or -4096 in 64-bit arithmetic. Differences below 4096 bytes are lost.
      diff(type, number, int64_t((to - from) >> 12));
   }
   // Writes the header, then the 4-byte change type, then n bytes of value, in the order a reader
   // has to take them. Neither n nor change_type is checked against the other, so a test can also
   // write a payload of the wrong length. With n 0, value is not touched.
   void change_raw(uint32_t type, uint32_t id, uint32_t change_type, const void *value, size_t n)
   {
      korvantis_log_header(&k, EVENT_MESSAGE, Message_Header{MESSAGE_CHANGE, type, id});
      korvantis_log_write(&k, &change_type, 4);
      if (n) korvantis_log_write(&k, value, uint32_t(n));
   }
   void float_diff(uint32_t type, uint32_t id, float delta)
   {
      change_raw(type, id, CHANGE_FLOAT, &delta, 4);
   }
   void ac(uint8_t state)
   {
      change_raw(POWER_AC, 0, CHANGE_I8, &state, 1);
   }
   // The size includes the terminating NUL, so "abc" takes 4 bytes; the reader reports a string
   // without it as unterminated.
   void text(uint32_t type, uint32_t pid, const std::string &s)
   {
      change_raw(type, pid, CHANGE_STRING, s.c_str(), s.size() + 1);
   }
   void raw(const std::string &bytes)
   {
      korvantis_log_write(&k, bytes.data(), uint32_t(bytes.size()));
   }
   void frame()
   {
      korvantis_log_crush(&k);
   }
   void close()
   {
      korvantis_log_close(&k);
   }
};

inline std::string live_log_path()
{
   // The path is a heap string owned by the caller, so it is copied and then freed; null becomes
   // an empty string.
   char *p = korvantis_log_path();
   std::string s = p ? p : "";
   free(p);
   return s;
}

inline std::string log_directory()
{
   char *p = korvantis_log_directory();
   std::string s = p ? p : "";
   free(p);
   return s;
}

// A file that can't be opened gives the same empty string as an empty file, and a read error
// returns what was read up to then.
inline std::string file_bytes(const std::string &path)
{
   std::string out;
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) return out;
   char buf[65536];
   ssize_t n;
   while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
   close(fd);
   return out;
}

inline bool bytes_write(const std::string &path, const std::string &bytes, bool append = false)
{
   int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
   if (fd < 0) return false;
   // A short write counts as failure, though the bytes already written stay in the file.
   bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
   close(fd);
   return ok;
}

// Turns the bytes of a closed live log into the archive "HH.lz4" of the log directory with
// the product's own compression; returns the archive's path.
inline std::string archive_make(const std::string &log_bytes, int hour)
{
   char name[32];
   snprintf(name, sizeof(name), "/%02i", hour);
   live_log_path();  // creates the log directory
   std::string copy = log_directory() + name;
   bytes_write(copy, log_bytes);
   korvantis_log_compress(copy.c_str(), EINA_FALSE);
   // Leaves only the archive: for hour 7 the plain copy is "/07" in the log directory and the
   // result "/07.lz4".
   unlink(copy.c_str());
   return copy + ".lz4";
}

// Moves the archive of the hour of t, and its companions, into its day under days/, as the
// daemon keeps an old day; returns the archive's new path.
inline std::string archive_keep(const std::string &archive, time_t t)
{
   std::string day = log_directory() + "/days/" + korvantis_day_name(t);
   std::filesystem::create_directories(day);
   // Keeps the leading slash, so the name can be appended to day directly. The archive path must
   // contain a slash, or substr throws.
   std::string name = archive.substr(archive.rfind('/'));
   std::filesystem::rename(archive, day + name);
   // Companions are named after the full archive name, as in "07.lz4.size". Absent ones are
   // skipped because rename would throw.
   for (const char *companion : {".size", ".sum"})
      if (access((archive + companion).c_str(), F_OK) == 0)
         std::filesystem::rename(archive + companion, day + name + companion);
   return day + name;
}

inline int local_hour(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return lt.tm_hour;
}

// The start of the local hour that holds t.
inline uint32_t local_hour_start(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   // Uses the local minutes and seconds, not t modulo 3600, so it also holds in zones offset by
   // half an hour. At 14:25:10 it takes off 25 * 60 + 10 = 1510 seconds.
   return uint32_t(t - (lt.tm_min * 60 + lt.tm_sec));
}

// The archive of the hour that starts at `hour`, with one full pass at its start; then a live
// log with one full pass at `now`. Returns the archive's path.
inline std::string one_pass_history(uint32_t hour, uint32_t now)
{
   {
      // The inner scope ends this writer before the live one opens the same path.
      Log_Writer w(hour);
      w.broadcast();
      w.snapshot();
      w.frame();
      w.event(EVENT_ROTATE);
      w.close();
   }
   // The closed hour's bytes have to be read before the next writer opens the live log.
   std::string archive = archive_make(file_bytes(live_log_path()), local_hour(hour));
   Log_Writer live(now);
   live.broadcast();
   live.snapshot();
   live.frame();
   return archive;
}

}  // namespace kvlog
