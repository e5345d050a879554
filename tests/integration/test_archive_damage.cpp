// Damaged archives of the history, each form through the library (with and without an error
// callback), korvantis_dump, korvantis_dump --check, korvantis_top -b --at and the loads behind
// korvantis_top's screen: the damage is told with the file and the byte where it begins, and
// every sound hour, and every sound block before the damage, is still delivered. And a damaged
// live log: the frame where its damage lies.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "client_damaged_logs.h"
#include "client_log_builder.h"
#include "test_support.h"
#include "top_load.h"
#include "top_pty.h"

namespace {

using namespace std::chrono_literals;
using kvlog::Log_Writer;

int _hour_of(time_t t)
{
   return kvlog::local_hour(t);
}

uint32_t _hour_start(time_t t)
{
   return kvlog::local_hour_start(t);
}

std::string _local(uint32_t t)
{
   char text[32];
   time_t tt = time_t(t);
   struct tm lt;
   localtime_r(&tt, &lt);
   strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &lt);
   return text;
}

// The archive's blocks as its index gives them: where each starts in the archive.
std::vector<uint64_t> _block_starts(const std::string &archive)
{
   std::string index = kvlog::file_bytes(archive + ".size");
   std::vector<uint64_t> starts;
   uint64_t at = 0;
   for (size_t p = 0; p < index.size();) {
      size_t dash = index.find('-', p), comma = index.find(',', p);
      starts.push_back(at);
      at += std::stoull(index.substr(dash + 1, comma - dash - 1));
      p = comma + 1;
   }
   return starts;
}

// What a form of damage does to the archive, and what it gives: the message (or how it
// starts), the block where the damage begins (-1: none told), whether any full pass of the
// archive is still delivered.
struct Form {
   const char *name;
   std::function<void(const std::string &archive, const std::vector<uint64_t> &blocks)> damage;
   std::string message;
   int block;
   bool some_delivered;
};

void _flip(const std::string &path, uint64_t at)
{
   std::string bytes = kvlog::file_bytes(path);
   bytes[at] = char(bytes[at] ^ 0x10);
   kvlog::bytes_write(path, bytes);
}

std::vector<Form> _forms()
{
   return {
      {"cut_in_half",
       [](const std::string &a, const std::vector<uint64_t> &) {
          ASSERT_EQ(truncate(a.c_str(), off_t(kvlog::file_bytes(a).size() / 2)), 0);
       },
       "ERR: archive: truncated: ", -2, true},
      {"bad_index",
       [](const std::string &a, const std::vector<uint64_t> &) {
          std::string index = kvlog::file_bytes(a + ".size");
          size_t third = index.find(',', index.find(',') + 1) + 1;
          kvlog::bytes_write(a + ".size",
                             index.substr(0, third) + "16384-x," + index.substr(third));
       },
       "ERR: archive: bad index entry 2", 2, true},
      {"missing_index",
       [](const std::string &a, const std::vector<uint64_t> &) {
          ASSERT_EQ(unlink((a + ".size").c_str()), 0);
       },
       "ERR: archive: missing index", 0, false},
      {"text_file_named_like_an_archive",
       [](const std::string &a, const std::vector<uint64_t> &) {
          kvlog::bytes_write(a, "This is a note, not an archive.\n");
       },
       "ERR: archive: truncated: ", 0, false},
      {"flipped_bit_caught_by_the_checksum",
       [](const std::string &a, const std::vector<uint64_t> &b) { _flip(a, b[3] + 100); },
       "ERR: archive: block 3 fails its checksum", 3, true},
      {"checksums_of_another_archive_are_ignored",
       [](const std::string &a, const std::vector<uint64_t> &) {
          // What a crash between a new archive and its checksums, or an older writer that
          // knows nothing of them, leaves: the checksums of another archive of the name.
          std::string other =
             kvlog::archive_make(std::string(20000, 'k'), (_hour_of(time(nullptr)) + 12) % 24);
          kvlog::bytes_write(a + ".sum", kvlog::file_bytes(other + ".sum"));
       },
       "", -1, true},
   };
}

struct Archive_Damage : testing::TestWithParam<Form> {
   uint32_t now = uint32_t(time(nullptr));
   uint32_t hour = _hour_start(time_t(now) - 3600);  // the previous hour
   std::string archive;
   std::vector<uint32_t> passes;  // the full passes the archive holds
   std::vector<uint64_t> blocks;  // where its blocks start
   uint64_t offset = 0;           // where the damage begins

   void SetUp() override
   {
      // A hundred seconds of a process whose arguments do not compress: some 30 blocks.
      std::mt19937 random(7);
      {
         Log_Writer w(hour);
         for (uint32_t t = hour; t < hour + 100; t++) {
            w.at(t);
            if (t == hour) w.broadcast();
            Process_Record p = kvlog::process(100, "busy");
            for (size_t i = 0; i + 1 < sizeof(p.arguments); i++)
               p.arguments[i] = char('a' + random() % 26);
            w.refresh(PROCESSES, std::vector<Process_Record>{p});
            w.snapshot();
            w.frame();
            passes.push_back(t);
         }
         w.event(EVENT_ROTATE);
         w.close();
      }
      archive = kvlog::archive_make(kvlog::file_bytes(kvlog::live_log_path()), _hour_of(hour));
      ASSERT_EQ(access((archive + ".sum").c_str(), F_OK), 0) << "no checksums written";
      blocks = _block_starts(archive);
      ASSERT_GT(blocks.size(), 8u);
      {
         Log_Writer live(now);
         live.broadcast();
         live.snapshot();
         live.frame();
      }
      const Form &f = GetParam();
      f.damage(archive, blocks);
      offset = f.block >= 0 ? blocks[size_t(f.block)] : 0;
      // Cut in half: the damage begins at the first block that the cut reaches into.
      if (f.block == -2) {
         uint64_t size = kvlog::file_bytes(archive).size();
         size_t k = 0;
         while (k + 1 < blocks.size() && blocks[k + 1] <= size) k++;
         offset = blocks[k];
      }
   }

   bool told() const
   {
      return GetParam().block != -1;
   }

   // The full passes delivered are the archive's first ones (none or some), then the live
   // log's.
   void expect_delivered(const std::vector<uint32_t> &seen) const
   {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), now) << "the live log, the sound hour after the damaged one";
      std::vector<uint32_t> from_archive(seen.begin(), seen.end() - 1);
      EXPECT_EQ(from_archive,
                std::vector<uint32_t>(passes.begin(), passes.begin() + long(from_archive.size())));
      if (!told())
         EXPECT_EQ(from_archive.size(), passes.size());
      else if (GetParam().some_delivered)
         EXPECT_GT(from_archive.size(), 0u) << "the sound blocks before the damage";
      else
         EXPECT_TRUE(from_archive.empty());
      if (told()) {
         EXPECT_LT(from_archive.size(), passes.size());
      }
   }

   bool message_fits(const std::string &got) const
   {
      return got.rfind(GetParam().message, 0) == 0;
   }

   // The line a program prints for the damage, after the place: "PATH at byte N: ".
   std::string place() const
   {
      return archive + " at byte " + std::to_string(offset) + ": ";
   }

   // The archive's full passes that a replay with an error callback delivers.
   std::vector<uint32_t> sound() const;

   // A moment to look at: just past the last sound pass, so that the few seconds before it
   // hold that pass and the damage; the middle of the hour when nothing or everything of it
   // is sound.
   uint32_t moment(const std::vector<uint32_t> &sound) const
   {
      if (told() && !sound.empty()) return sound.back() + 2;
      return hour + 50;
   }

   // A text the damage was said in, without the program's name: the place, then the message.
   void expect_said(const std::string &said) const
   {
      ASSERT_EQ(said.rfind(place(), 0), 0u) << said;
      EXPECT_TRUE(message_fits(said.substr(place().size()))) << said;
   }
};

struct Reported;
Korvantis_Client *_replayer(Reported *r, uint32_t start, uint32_t end);

struct Reported {
   std::vector<std::string> messages;
   std::vector<std::string> files;
   std::vector<uint64_t> offsets;
   std::vector<uint32_t> times;
   std::vector<uint32_t> snapshots;
};

Korvantis_Client *_replayer(Reported *r, uint32_t start, uint32_t end)
{
   Korvantis_Client *c = korvantis_client_add();
   korvantis_client_snapshot_callback_set(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
         static_cast<Reported *>(d)->snapshots.push_back(s->time);
      },
      r);
   korvantis_client_replay_time_start_set(c, start);
   korvantis_client_replay_time_end_set(c, end);
   return c;
}

std::vector<uint32_t> Archive_Damage::sound() const
{
   Reported r;
   Korvantis_Client *c = _replayer(&r, hour, now);
   korvantis_client_error_callback_set(c, [](Korvantis_Client *, const char *, void *) {}, nullptr);
   korvantis_client_replay(c);
   korvantis_client_del(c);
   std::vector<uint32_t> passes;
   for (uint32_t t : r.snapshots)
      if (t < hour + 3600) passes.push_back(t);
   return passes;
}

TEST_P(Archive_Damage, TheErrorCallbackGetsTheFileAndTheOffset)
{
   Reported r;
   Korvantis_Client *c = _replayer(&r, hour, now);
   korvantis_client_error_callback_set(
      c,
      [](Korvantis_Client *client, const char *message, void *d) {
         Reported &r = *static_cast<Reported *>(d);
         const char *file = nullptr;
         uint64_t offset = 0;
         uint32_t time = 0;
         EXPECT_TRUE(korvantis_client_damage_get(client, &file, &offset, &time));
         r.messages.push_back(message);
         r.files.push_back(file ? file : "");
         r.offsets.push_back(offset);
         r.times.push_back(time);
      },
      &r);
   testing::internal::CaptureStderr();
   EXPECT_TRUE(korvantis_client_replay(c));
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   korvantis_client_del(c);
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";

   if (!told()) {
      EXPECT_TRUE(r.messages.empty()) << r.messages[0];
   } else {
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_TRUE(message_fits(r.messages[0])) << r.messages[0];
      EXPECT_EQ(r.files[0], archive);
      EXPECT_EQ(r.offsets[0], offset);
      EXPECT_EQ(r.times[0], hour);
   }
   expect_delivered(r.snapshots);
}

TEST_P(Archive_Damage, WithoutAnErrorCallbackANoticeNamesTheFile)
{
   Reported r;
   struct Notice {
      int32_t code;
      uint32_t time;
      std::string line;
   };
   std::vector<Notice> notices;
   Korvantis_Client *c = _replayer(&r, hour, now);
   korvantis_client_notice_callback_set(
      c,
      [](Korvantis_Client *, int32_t code, uint32_t time, const char *message, void *d) {
         static_cast<std::vector<Notice> *>(d)->push_back({code, time, message});
      },
      &notices);
   EXPECT_TRUE(korvantis_client_replay(c));
   korvantis_client_del(c);
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";

   if (!told()) {
      EXPECT_TRUE(notices.empty());
   } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].code, KORVANTIS_NOTICE_DAMAGED);
      EXPECT_EQ(notices[0].time, hour);
      std::string head = "WARN: damaged archive " + place();
      ASSERT_EQ(notices[0].line.rfind(head, 0), 0u) << notices[0].line;
      EXPECT_TRUE(message_fits("ERR: " + notices[0].line.substr(head.size()))) << notices[0].line;
   }
   expect_delivered(r.snapshots);
}

TEST_P(Archive_Damage, DumpSaysItAfterEverythingSoundAndExitsOne)
{
   auto r = kvtest::run({kvtest::bin_dir() + "/korvantis_dump", "--from", _local(hour), "--to",
                         _local(now), "--kind", "memory"},
                        120s);
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(r.status, told() ? 1 : 0) << r.err;
   std::vector<uint32_t> seen;
   for (const std::string &line : kvtest::lines(r.out)) {
      if (line.find("\"event\"") != std::string::npos) continue;
      size_t at = line.find("\"time\":");
      ASSERT_NE(at, std::string::npos) << line;
      seen.push_back(uint32_t(std::stoul(line.substr(at + 7))));
   }
   expect_delivered(seen);
   std::vector<std::string> err = kvtest::lines(r.err);
   if (!told()) {
      EXPECT_TRUE(err.empty()) << r.err;
      return;
   }
   ASSERT_EQ(err.size(), 1u) << r.err;
   std::string head = "korvantis_dump: " + place();
   ASSERT_EQ(err[0].rfind(head, 0), 0u) << err[0];
   EXPECT_TRUE(message_fits(err[0].substr(head.size()))) << err[0];
}

TEST_P(Archive_Damage, CheckGivesOneLinePerDamagedFile)
{
   auto r = kvtest::run({kvtest::bin_dir() + "/korvantis_dump", "--check", "--from", _local(hour),
                         "--to", _local(now)},
                        120s);
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(r.status, told() ? 1 : 0) << r.err;
   EXPECT_EQ(r.err, "");
   std::vector<std::string> out = kvtest::lines(r.out);
   if (!told()) {
      EXPECT_TRUE(out.empty()) << r.out;
      return;
   }
   ASSERT_EQ(out.size(), 1u) << r.out;
   ASSERT_EQ(out[0].rfind(place(), 0), 0u) << out[0];
   EXPECT_TRUE(message_fits(out[0].substr(place().size()))) << out[0];

   // The one file alone.
   auto one =
      kvtest::run({kvtest::bin_dir() + "/korvantis_dump", "--check", "--file", archive}, 120s);
   EXPECT_EQ(one.status, 1) << one.err;
   EXPECT_EQ(one.out, r.out);
}

// korvantis_top -b --at: the machine as the last sound pass before the moment left it, then the
// damage named on standard error and status 1; nothing at all of a wholly damaged hour but the
// messages.
TEST_P(Archive_Damage, TopBatchAtSaysItAfterEverythingSoundAndExitsOne)
{
   std::vector<uint32_t> passes = sound();
   uint32_t at = moment(passes);
   auto r = kvtest::run({kvtest::bin_dir() + "/korvantis_top", "-b", "--at", _local(at)}, 120s);
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(r.status, told() ? 1 : 0) << r.err;
   std::vector<std::string> err = kvtest::lines(r.err);
   bool shown = !told() || GetParam().some_delivered;
   if (shown) {
      ASSERT_FALSE(kvtest::lines(r.out).empty()) << r.err;
      std::string shown_at = _local(told() ? passes.back() : at);
      EXPECT_EQ(kvtest::lines(r.out)[0].find("korvantis_top  " + shown_at), 0u) << r.out;
      EXPECT_NE(r.out.find(" busy "), std::string::npos) << r.out;
   } else {
      EXPECT_EQ(r.out, "");
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err[0].rfind("ERR: no record at ", 0), 0u) << r.err;
   }
   if (!told()) {
      EXPECT_TRUE(err.empty()) << r.err;
      return;
   }
   ASSERT_EQ(err.size(), shown ? 1u : 2u) << r.err;
   std::string head = "korvantis_top: ";
   ASSERT_EQ(err.back().rfind(head, 0), 0u) << err.back();
   expect_said(err.back().substr(head.size()));
}

// Interactive korvantis_top opened at the moment: the damage named on the last line, and q
// still ends it with status 0.
TEST_P(Archive_Damage, TopOnATerminalSaysItOnTheLastLineAndQuitsWithZero)
{
   kvtest::Pty_Run run;
   kvtest::pty_start(run, kvtest::bin_dir() + "/korvantis_top", {"--at", _local(moment(sound()))},
                     "xterm", true);
   ASSERT_TRUE(run.read_until("PID", 60s)) << run.out;
   std::string at_byte = "at byte " + std::to_string(offset);
   if (told()) {
      EXPECT_TRUE(run.read_until(at_byte, 60s)) << run.out;
      EXPECT_NE(run.out.find(archive.substr(archive.rfind('/') + 1)), std::string::npos) << run.out;
   }
   ASSERT_EQ(write(run.master, "q", 1), 1);
   EXPECT_EQ(run.finish(60s), 0) << run.out;
   if (!told()) {
      EXPECT_EQ(run.out.find(" at byte "), std::string::npos) << run.out;
   }
}

// What the screen shows comes from loads that meet the damage: a moment loads from the sound
// passes before it and names the file; the timeline and a process's history go on over the
// damaged hour, which stays a gap (no bucket without a sound pass holds a value).
TEST_P(Archive_Damage, TopLoadsNameTheFileAndLeaveAGap)
{
   std::vector<uint32_t> passes = sound();
   Top_State state;
   std::string error, damaged;
   bool found = top_moment_load(moment(passes), &state, &error, &damaged);
   EXPECT_EQ(found, !told() || GetParam().some_delivered) << error;
   if (found) {
      EXPECT_EQ(state.time, told() ? passes.back() : moment(passes));
   }
   Top_History history;
   history.pid = 100;
   top_history_load(history, hour, now, [](int) { return true; });
   Top_Timeline timeline;
   top_timeline_load(timeline, hour, now, [](int) { return true; });
   if (_hour_start(time(nullptr)) != _hour_start(now)) GTEST_SKIP() << "the hour changed";
   EXPECT_TRUE(history.done);
   EXPECT_TRUE(timeline.done);
   if (!told()) {
      EXPECT_EQ(damaged, "");
      EXPECT_EQ(history.damaged, "");
      EXPECT_EQ(timeline.damaged, "");
   } else {
      expect_said(damaged);
      expect_said(history.damaged);
      expect_said(timeline.damaged);
   }
   std::vector<bool> held(history.cpu.size(), false);
   for (uint32_t t : passes) held[(t - hour) / history.step] = true;
   for (size_t b = 0; b < history.cpu.size(); b++)
      EXPECT_EQ(history.cpu[b] >= 0, bool(held[b])) << "bucket " << b;
}

INSTANTIATE_TEST_SUITE_P(Forms, Archive_Damage, testing::ValuesIn(_forms()),
                         [](const testing::TestParamInfo<Form> &i) {
                            return std::string(i.param.name);
                         });

// A damaged live log: the error callback names it and the frame where the damage lies, in its
// records (an unknown change type) or in its framing, after the frames before it.
TEST(LiveLogDamage, TheErrorCallbackNamesTheLiveLogAndTheFrame)
{
   using namespace kvdamaged;
   struct Case {
      const char *name;
      std::string damage;
      std::string message;
   };
   std::vector<Case> cases = {
      {"unknown_change_type",
       frame_of(message_record(MESSAGE_CHANGE, 999, 1) + u32s({CHANGE_I8}) + "x"),
       "ERR: Corrupt log stream: unknown change type 999"},
      {"not_a_frame", "this is not an LZ4 frame at all", "ERR: getFrameInfo: "},
   };
   uint32_t now = uint32_t(time(nullptr));
   for (const Case &c : cases) {
      std::string good = good_tick(now - 5, {1}) + good_tick(now - 4, {1});
      std::string live = kvlog::live_log_path();
      ASSERT_TRUE(kvlog::bytes_write(live, good + c.damage + good_tick(now, {1})));
      Reported r;
      Korvantis_Client *client = korvantis_client_open();
      korvantis_client_snapshot_callback_set(
         client,
         [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
            static_cast<Reported *>(d)->snapshots.push_back(s->time);
         },
         &r);
      korvantis_client_error_callback_set(
         client,
         [](Korvantis_Client *cl, const char *message, void *d) {
            Reported &r = *static_cast<Reported *>(d);
            const char *file = nullptr;
            uint64_t offset = 0;
            korvantis_client_damage_get(cl, &file, &offset, nullptr);
            r.messages.push_back(message);
            r.files.push_back(file ? file : "");
            r.offsets.push_back(offset);
         },
         &r);
      korvantis_client_replay_time_start_set(client, 0);
      korvantis_client_read(client);
      korvantis_client_del(client);
      ASSERT_EQ(r.messages.size(), 1u) << c.name;
      EXPECT_EQ(r.messages[0].rfind(c.message, 0), 0u) << c.name << ": " << r.messages[0];
      EXPECT_EQ(r.files[0], live) << c.name;
      EXPECT_EQ(r.offsets[0], good.size()) << c.name;
      EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{now - 5, now - 4})) << c.name;
   }
}

// An archive without checksums (an older one) reads as before, hours without any archive are
// no damage, and reading changes none of the files.
TEST(ArchiveChecksums, AnArchiveWithoutChecksumsReadsAsBefore)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t hour = _hour_start(time_t(now) - 3600);
   std::string archive = kvlog::one_pass_history(hour, now);
   std::string lz4 = kvlog::file_bytes(archive), index = kvlog::file_bytes(archive + ".size");
   ASSERT_EQ(unlink((archive + ".sum").c_str()), 0);
   auto r = kvtest::run({kvtest::bin_dir() + "/korvantis_dump", "--check", "--from",
                         _local(hour - 7200), "--to", _local(now)},
                        120s);
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "");
   // Reading changes nothing.
   EXPECT_EQ(kvlog::file_bytes(archive), lz4);
   EXPECT_EQ(kvlog::file_bytes(archive + ".size"), index);
}

}  // namespace
