// Where a windowed pass begins: the last broadcast that the framing of the frames finds before
// the window (empty frames, a first record of type 0, a broadcast without its marker, one in a
// stored block, a clock set back, a frame cut short), and the same read with and without the
// seek.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "client/client_handle.h"
#include "client_log_builder.h"

namespace {

using kvlog::Log_Writer;

// Random bytes without a NUL: a text the frame library stores uncompressed.
std::string _noise(std::mt19937 &rng, size_t n)
{
   std::string s(n, '\0');
   for (char &c : s) c = char(1 + rng() % 255);
   return s;
}

// A broadcast record whose marker is not the broadcast marker.
std::string _unmarked_broadcast(uint32_t time)
{
   uint32_t words[7] = {EVENT_BROADCAST, time, 1, 0, 0, 0, 0};
   return std::string(reinterpret_cast<const char *>(words), sizeof(words));
}

const std::vector<Core_Info> _two_cores = {kvlog::core(1), kvlog::core(2)};

// Frame 0 to 9, as their comments say; returns the live log's bytes.
std::string _frames_write()
{
   std::mt19937 rng(5);
   Log_Writer w(100);
   w.broadcast();  // 0: 100, the first dump
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   w.at(110);  // 1: 110, a core appears
   w.add(CORES, kvlog::core(2));
   w.snapshot();
   w.frame();
   w.frame();  // 2: empty
   w.at(200);  // 3: 200, a dump
   w.broadcast();
   w.refresh(CORES, _two_cores);
   w.snapshot();
   w.frame();
   w.at(210);  // 4: 210, a record of type 0 first
   w.event(Event_Type(0));
   w.diff(CORE_PERCENT, 1, 3);
   w.snapshot();
   w.frame();
   w.at(300);  // 5: 300, a broadcast without its marker
   w.raw(_unmarked_broadcast(300));
   w.refresh(CORES, _two_cores);
   w.snapshot();
   w.frame();
   w.at(400);  // 6: 400, a dump in a stored block
   w.broadcast();
   w.refresh(CORES, _two_cores);
   w.text(PROCESS_COMMAND, 999999, _noise(rng, 60000));
   w.snapshot();
   w.frame();
   w.at(500);  // 7: 500
   w.diff(CORE_PERCENT, 2, -1);
   w.snapshot();
   w.frame();
   w.at(450);  // 8: 450, a dump after the clock was set back
   w.broadcast();
   w.refresh(CORES, _two_cores);
   w.snapshot();
   w.frame();
   w.at(600);  // 9: 600
   w.diff(CORE_PERCENT, 1, 1);
   w.snapshot();
   w.frame();
   return kvlog::file_bytes(kvlog::live_log_path());
}

// Where each frame starts, by the framing alone.
std::vector<size_t> _frame_starts(const std::string &log)
{
   std::vector<size_t> starts;
   const uint8_t *data = reinterpret_cast<const uint8_t *>(log.data());
   for (size_t pos = 0; pos < log.size();) {
      size_t length = client_frames_length(data + pos, log.size() - pos, 1);
      if (length == 0) break;
      starts.push_back(pos);
      pos += length;
   }
   return starts;
}

TEST(Seek, TheFramingFindsEveryFrame)
{
   std::string log = _frames_write();
   std::vector<size_t> starts = _frame_starts(log);
   ASSERT_EQ(starts.size(), 10u);
   const uint8_t *data = reinterpret_cast<const uint8_t *>(log.data());
   EXPECT_EQ(client_frames_length(data, log.size(), log.size()), log.size()) << "all of them";
   EXPECT_EQ(client_frames_length(data, log.size(), starts[3] + 1), starts[4]) << "enough";
   uint32_t block;
   memcpy(&block, data + starts[6] + KORVANTIS_FRAME_HEADER_SIZE, 4);
   EXPECT_NE(block & KORVANTIS_FRAME_BLOCK_UNCOMPRESSED, 0u) << "frame 6 is stored";
   // A frame cut short, or still being written, ends the framing.
   EXPECT_EQ(client_frames_length(data + starts[6], starts[7] - starts[6] - 1, 1), 0u);
   EXPECT_EQ(client_frames_length(data + starts[9], log.size() - starts[9] - 1, 1), 0u);
}

struct Target_Case {
   uint32_t before;
   int frame;  // the frame the seek begins at; 0 is no seek
};

const Target_Case _targets[] = {
   {50, 0},   // nothing before
   {150, 0},  // only the first frame
   {200, 0},  // the dump at 200 is not before 200
   {201, 3},  // the dump at 200, past an empty frame
   {301, 3},  // a broadcast without its marker is no dump
   {401, 6},  // a dump in a stored block
   {460, 6},  // the frame at 500 ends the search: the dump at 450 lies after it
   {550, 8},  // the dump after the clock was set back
   {10000, 8},
};

TEST(Seek, TargetIsTheLastDumpBeforeTheFirstFrameOfTheWindow)
{
   std::string log = _frames_write();
   std::vector<size_t> starts = _frame_starts(log);
   ASSERT_EQ(starts.size(), 10u);
   const uint8_t *data = reinterpret_cast<const uint8_t *>(log.data());
   for (const Target_Case &c : _targets)
      EXPECT_EQ(client_seek_target(data, log.size(), c.before), starts[size_t(c.frame)])
         << "before " << c.before;
   // Cut inside frame 6: the framing goes no further than frame 5.
   EXPECT_EQ(client_seek_target(data, starts[6] + 20, 10000), starts[3]);
   EXPECT_EQ(client_seek_target(data, 0, 10000), 0u);
}

// The snapshots and core events of a read of the live log with a window, one line each.
std::vector<std::string> _read(uint32_t start, uint32_t end, bool seek)
{
   std::vector<std::string> lines;
   Korvantis_Client *c = korvantis_client_path_open(strdup(kvlog::live_log_path().c_str()));
   c->seek_off = !seek;
   korvantis_client_snapshot_callback_set(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
         std::string line = "snapshot " + std::to_string(s->time);
         const Eina_List *l;
         void *data;
         EINA_LIST_FOREACH(s->cores, l, data)
         {
            const Core_Info *core = static_cast<const Core_Info *>(data);
            line += " " + std::to_string(core->unique_id) + ":" + std::to_string(core->percent);
         }
         static_cast<std::vector<std::string> *>(d)->push_back(line);
      },
      &lines);
   korvantis_client_event_callback_add(
      c, KORVANTIS_EVENT_CORE_ADD,
      [](Korvantis_Client *, Korvantis_Event *ev, void *d) {
         static_cast<std::vector<std::string> *>(d)->push_back("add " + std::to_string(ev->time));
      },
      &lines);
   korvantis_client_replay_time_start_set(c, start);
   korvantis_client_replay_time_end_set(c, end);
   korvantis_client_read(c);
   uint32_t first = 0, last = 0;
   korvantis_client_time_bounds_get(c, &first, &last);
   lines.push_back("bounds " + std::to_string(first) + " " + std::to_string(last));
   korvantis_client_del(c);
   return lines;
}

TEST(Seek, ReadsWhatEveryFrameDecodedGives)
{
   _frames_write();
   for (uint32_t start : {105u, 205u, 215u, 305u, 411u, 455u, 465u, 505u, 561u, 605u})
      for (uint32_t end : {0u, start + 50}) {
         std::vector<std::string> decoded = _read(start, end, false);
         EXPECT_EQ(decoded, _read(start, end, true)) << start << " to " << end;
      }
}

}  // namespace
