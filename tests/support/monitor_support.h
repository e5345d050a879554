// Helpers of the monitor tests: a daemon record with an open live log in the test's HOME,
// the records each pass wrote, and the state the client library rebuilds from the log.
#pragma once

#include <Korvantis_Client.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log/korvantis_log.h"
#include "log/korvantis_stream.h"
#include "daemon/korvantis_tick.h"
#include "monitor/monitor.h"
#include "monitor/monitor_reader.h"
#include "system/processes.h"
#include "system_fixture.h"
#include "test_support.h"
#include "daemon/uid.h"

namespace kvtest {

// One record of the stream, as a monitor wrote it.
struct Record {
   uint32_t event = 0;
   uint32_t time = 0;
   uint32_t kind = 0;    // Message_Kind of a message
   uint32_t type = 0;    // Message_Type
   uint32_t number = 0;  // count or object id
   uint32_t change = 0;  // Change_Type of a change
   std::string payload;  // the objects of a list or add, the value of a change

   // An integer change's value, widened with its sign.
   int64_t value() const
   {
      switch (change) {
         case CHANGE_I8:
            return int8_t(payload[0]);
         case CHANGE_I16: {
            int16_t v;
            memcpy(&v, payload.data(), 2);
            return v;
         }
         case CHANGE_I32: {
            int32_t v;
            memcpy(&v, payload.data(), 4);
            return v;
         }
         case CHANGE_I64: {
            int64_t v;
            memcpy(&v, payload.data(), 8);
            return v;
         }
         default:
            return 0;
      }
   }
   float real() const
   {
      float f = 0;
      if (change == CHANGE_FLOAT && payload.size() == 4) memcpy(&f, payload.data(), 4);
      return f;
   }
   template <typename T>
   T object(size_t i = 0) const
   {
      T t;
      memcpy(&t, payload.data() + i * sizeof(T), sizeof(T));
      return t;
   }
};

// The records of decompressed frames; the walk stops at a record it cannot measure (the
// test then fails).
inline std::vector<Record> records_of(const std::vector<std::string> &frames,
                                      const Stream_Format &format = korvantis_log_format)
{
   std::vector<Record> out;
   for (const std::string &f : frames) {
      const auto *p = reinterpret_cast<const uint8_t *>(f.data());
      size_t pos = 0;
      while (pos < f.size()) {
         size_t len = stream_record_length(format, p + pos, f.size() - pos);
         EXPECT_NE(len, 0u) << "a record that cannot be walked at " << pos;
         if (len == 0) return out;
         Record r;
         r.event = u32_at(f, pos);
         r.time = u32_at(f, pos + 4);
         if (r.event == EVENT_MESSAGE) {
            r.kind = u32_at(f, pos + 8);
            r.type = u32_at(f, pos + 12);
            r.number = u32_at(f, pos + 16);
            size_t at = pos + KORVANTIS_MESSAGE_RECORD_SIZE;
            if (r.kind == MESSAGE_CHANGE) {
               r.change = u32_at(f, at);
               at += KORVANTIS_CHANGE_HEADER_SIZE;
            }
            r.payload = f.substr(at, pos + len - at);
         }
         out.push_back(std::move(r));
         pos += len;
      }
   }
   return out;
}

// Messages only, of one kind of message (0: any).
inline std::vector<Record> messages(const std::vector<Record> &all, uint32_t kind = 0)
{
   std::vector<Record> out;
   for (const Record &r : all)
      if (r.event == EVENT_MESSAGE && (kind == 0 || r.kind == kind)) out.push_back(r);
   return out;
}

// The messages of one object kind (its Message_Type and the codes of its fields).
inline std::vector<Record> of_kind(const std::vector<Record> &all, uint32_t object_type,
                                   const Stream_Format &format = korvantis_log_format)
{
   std::vector<Record> out;
   for (const Record &r : all) {
      const Stream_Kind *k = stream_kind_of(format, r.type);
      if (r.event == EVENT_MESSAGE && k && k->type == object_type) out.push_back(r);
   }
   return out;
}

// The state the client rebuilds, copied at every EVENT_SNAPSHOT.
struct State {
   std::vector<Core_Info> cores;
   Memory_Info memory;
   std::vector<Sensor_Info> sensors;
   uint8_t power = 0;
   std::vector<Battery_Info> batteries;
   std::vector<Interface_Info> network;
   std::vector<File_System_Info> file_systems;
   std::vector<Process_Record> processes;

   template <typename T>
   static std::vector<T> copy(Eina_List *list)
   {
      std::vector<T> out;
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(list, l, data) out.push_back(*static_cast<T *>(data));
      return out;
   }
   template <typename T>
   static const T *named(const std::vector<T> &all, const char *name)
   {
      for (const T &t : all)
         if (strcmp(t.name, name) == 0) return &t;
      return nullptr;
   }
};

// Replays a log file through the client library: one State per EVENT_SNAPSHOT.
inline std::vector<State> replay(const std::string &path)
{
   std::vector<State> states;
   Korvantis_Client *c = korvantis_client_path_open(strdup(path.c_str()));
   EXPECT_NE(c, nullptr);
   if (!c) return states;
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_replay_time_end_set(c, UINT32_MAX);
   korvantis_client_snapshot_callback_set(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *data) {
         State st;
         st.cores = State::copy<Core_Info>(s->cores);
         st.memory = s->memory;
         st.sensors = State::copy<Sensor_Info>(s->sensors);
         st.power = s->power;
         st.batteries = State::copy<Battery_Info>(s->batteries);
         st.network = State::copy<Interface_Info>(s->network);
         st.file_systems = State::copy<File_System_Info>(s->file_systems);
         st.processes = State::copy<Process_Record>(s->processes);
         static_cast<std::vector<State> *>(data)->push_back(std::move(st));
      },
      &states);
   korvantis_client_read(c);
   korvantis_client_del(c);
   return states;
}

// Copies several fixtures into one writable tree under HOME (they must not share files).
inline std::string fixture_merge(const std::string &name, const std::vector<std::string> &parts)
{
   namespace fs = std::filesystem;
   std::string to = home_dir() + "/fixture-" + name;
   fs::remove_all(to);
   fs::create_directories(to);
   for (const std::string &part : parts)
      fs::copy(fixture(part), to,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                  fs::copy_options::skip_existing);
   return to;
}

// A daemon record whose live log is open in the test's HOME, with the reader modules driven
// by the test (no reader threads): passes are run one by one and what they wrote is read
// back frame by frame.
class Monitor_Test : public testing::Test {
 protected:
   Korvantis k = {};
   Korvantis_Config config = {};
   Monitor_Info *info = nullptr;
   size_t read_offset = 0;
   bool readers = false;

   void SetUp() override
   {
      monitor_reader_threads_set(false);
      daemon_record_init(&k, &config);
      k.interval_request = 1;
      k.snapshot_period = 9000;
      eina_lock_new(&k.lock);
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      k.poll_time = 1800000000u;
      info = static_cast<Monitor_Info *>(calloc(1, sizeof(Monitor_Info)));
   }
   void TearDown() override
   {
      korvantis_monitor_info_free(info);
      korvantis_log_rotate_join(&k);
      if (k.log.buffer) korvantis_log_close(&k);
      unique_ids_free(&k.unique_ids);
      if (readers) {
         batteries_shutdown(&k);
         sensors_shutdown(&k);
         power_shutdown(&k);
      }
      file_systems_rates_free();
      network_rates_free();
      eina_lock_free(&k.lock);
      korvantis_system_root_set("/");
      monitor_reader_threads_set(true);
   }

   // Points the readers at root and reads the three reader modules' first figures.
   void readers_init(const std::string &root)
   {
      korvantis_system_root_set(root.c_str());
      batteries_init(&k);
      sensors_init(&k);
      power_init(&k);
      readers = true;
   }
   // One cycle of every reader thread, as about a second of them would do.
   void readers_cycle(unsigned cycle = 1)
   {
      batteries_cycle(cycle);
      sensors_cycle(cycle);
      power_cycle();
   }

   // Ends the tick: the end-of-pass record, then the frame.
   void tick_end()
   {
      Message_Header none = {0, 0, 0};
      korvantis_log_header(&k, EVENT_SNAPSHOT, none);
      korvantis_log_crush(&k);
      k.snapshot = EINA_FALSE;
   }

   // The records of the frames written since the last call (after a rotation: since the
   // new live log began).
   std::vector<Record> written(bool new_file = false)
   {
      std::string bytes = read_file(live_log());
      if (new_file) read_offset = 0;
      Frames f = decode_frames(bytes.substr(read_offset));
      EXPECT_TRUE(f.ok);
      read_offset = bytes.size();
      return records_of(f.frames);
   }
};

// A Monitor_Test with the resource stream open beside the live log, and a process table for
// the resources pass (pid, start and CPU time of each process).
class Resource_Test : public Monitor_Test {
 protected:
   Eina_Hash *processes = nullptr;

   void SetUp() override
   {
      Monitor_Test::SetUp();
      k.resources.name = "resources";
      k.resources.format = &korvantis_resource_format;
      k.resources.hour = KORVANTIS_LOG_CLOSED;
      ASSERT_NE(log_stream_open(&k, &k.resources), nullptr);
      processes = eina_hash_int32_new(free);
   }
   void TearDown() override
   {
      eina_hash_free(processes);
      if (k.resources.buffer) log_stream_close(&k, &k.resources);
      Monitor_Test::TearDown();
   }
   void process_set(int32_t pid, int64_t start, int64_t cpu_time)
   {
      auto *p = static_cast<Process_Info *>(eina_hash_find(processes, &pid));
      if (!p) {
         p = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
         p->pid = pid;
         eina_hash_add(processes, &pid, p);
      }
      p->start = start;
      p->cpu_time = cpu_time;
   }
   // The resources pass at poll_time, as its own frame.
   void resource_pass()
   {
      korvantis_monitor_resources(&k, &info->resources, processes);
      log_stream_crush(&k.resources);
   }
   // One full pass at `time`: the resource frame (unless left out), then the main frame.
   void full_pass(uint32_t time, bool resources = true)
   {
      k.poll_time = time;
      if (resources) resource_pass();
      if (k.snapshot) korvantis_log_header(&k, EVENT_BROADCAST, Message_Header{0, 0, 0});
      tick_end();
   }
   void streams_close()
   {
      log_stream_close(&k, &k.resources);
      korvantis_log_close(&k);
   }
};

}  // namespace kvtest
