// The monitors together, through whole ticks: the first tick's lists, deletes and the id
// space shared by every kind, reader locks held across a pass, and the lists that open the
// live log after a rotation.
#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/linux/file_systems.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

int _statfs_fixed(const char *, struct statfs *out)
{
   memset(out, 0, sizeof(*out));
   out->f_type = 0xEF53;
   out->f_bsize = 4096;
   out->f_frsize = 4096;
   out->f_blocks = 1000000;
   out->f_bfree = 250000;
   return 0;
}

// A laptop of every kind: four CPUs, memory with swap and a graphics card, sensors and a
// fan, a battery on mains power, three interfaces and an ext4 root.
std::string laptop()
{
   return fixture_merge("laptop",
                        {"cpu-four-cpuinfo-no-sensors", "memory-desktop-swap", "sensors-laptop",
                         "power-energy-units", "network-index-hole", "file-systems-ext4-only"});
}

// The kinds with many objects, and how many the laptop has of each.
const struct {
   uint32_t type;
   uint32_t count;
} LAPTOP_LISTS[] = {
   {CORES, 4}, {SENSORS, 9}, {BATTERIES, 1}, {NETWORK, 3}, {FILE_SYSTEMS, 3},
};

class Ticks : public Monitor_Test {
 protected:
   void SetUp() override
   {
      Monitor_Test::SetUp();
      file_systems_statfs_set(_statfs_fixed);
      readers_init(laptop());
   }
   void TearDown() override
   {
      file_systems_statfs_set(nullptr);
      Monitor_Test::TearDown();
   }
   // A tick that runs the full pass.
   std::vector<Record> tick()
   {
      k.ticks = (k.ticks + 9) / 10 * 10;
      korvantis_tick(&k, info);
      return written();
   }
   // Files the open live log under the hour `hours` before its own, as if it had been
   // opened then: the next tick rotates it.
   void file_earlier(int hours)
   {
      k.log.period -= int64_t(hours) * 3600;
      struct tm local = kvtest::local_time(time_t(k.log.period));
      k.log.hour = uint8_t(local.tm_hour);
   }
};

// The REFRESH messages of a tick, by type.
std::vector<uint32_t> list_types(const std::vector<Record> &all)
{
   std::vector<uint32_t> types;
   for (const Record &r : messages(all, MESSAGE_REFRESH)) types.push_back(r.type);
   return types;
}

const std::vector<uint32_t> EVERY_LIST = {CORES,     MEMORY,  SENSORS,     POWER,
                                          BATTERIES, NETWORK, FILE_SYSTEMS};

TEST_F(Ticks, FirstTickListsEveryKindOnceAndAddsNothing)
{
   k.snapshot = EINA_TRUE;
   std::vector<Record> all = tick();
   ASSERT_FALSE(all.empty());
   EXPECT_EQ(all.front().event, uint32_t(EVENT_BROADCAST));
   EXPECT_EQ(all.back().event, uint32_t(EVENT_SNAPSHOT));
   EXPECT_EQ(list_types(all), EVERY_LIST) << "one list per kind, in the order of the pass";
   EXPECT_TRUE(messages(all, MESSAGE_ADD).empty());
   EXPECT_TRUE(messages(all, MESSAGE_DEL).empty());
   EXPECT_TRUE(messages(all, MESSAGE_CHANGE).empty());

   // One id space: dense from 0, never twice.
   std::set<int32_t> ids;
   size_t objects = 0;
   for (const Record &r : messages(all, MESSAGE_REFRESH)) {
      const Stream_Kind *kind = stream_kind(korvantis_log_format, r.type);
      if (kind->id_offset < 0) continue;
      for (const auto &expect : LAPTOP_LISTS)
         if (expect.type == r.type) {
            EXPECT_EQ(r.number, expect.count) << r.type;
         }
      for (uint32_t i = 0; i < r.number; i++) {
         int32_t id;
         memcpy(&id, r.payload.data() + i * kind->record_size + size_t(kind->id_offset), 4);
         ids.insert(id);
         objects++;
      }
   }
   EXPECT_EQ(ids.size(), objects);
   EXPECT_EQ(*ids.begin(), 0);
   EXPECT_EQ(*ids.rbegin(), int32_t(objects - 1));

   std::vector<State> states = replay(live_log());
   ASSERT_EQ(states.size(), 1u);
   const State &s = states[0];
   EXPECT_EQ(s.cores.size(), 4u);
   EXPECT_EQ(s.sensors.size(), 9u);
   EXPECT_EQ(s.batteries.size(), 1u);
   EXPECT_EQ(s.network.size(), 3u);
   EXPECT_EQ(s.file_systems.size(), 3u);
   EXPECT_EQ(s.power, 1);
   EXPECT_EQ(s.memory.total, 16777216ull * 1024);

   // A second tick with nothing changed writes nothing but its end record.
   std::vector<Record> second = tick();
   EXPECT_TRUE(messages(second).empty());
}

TEST_F(Ticks, VanishedObjectIsDeletedAndItsIdGoesToTheNextNewObjectOfAnyKind)
{
   std::string root = home_dir() + "/fixture-laptop";
   k.snapshot = EINA_TRUE;
   std::vector<Record> first = tick();
   uint32_t enp3s0 = UINT32_MAX;
   for (const Record &r : messages(first, MESSAGE_REFRESH))
      if (r.type == NETWORK)
         for (uint32_t i = 0; i < r.number; i++) {
            Interface_Info iface = r.object<Interface_Info>(i);
            if (std::string(iface.name) == "enp3s0") enp3s0 = uint32_t(iface.unique_id);
         }
   ASSERT_NE(enp3s0, UINT32_MAX);

   std::filesystem::remove_all(root + "/sys/class/net/enp3s0");
   std::vector<Record> dels = messages(tick(), MESSAGE_DEL);
   ASSERT_EQ(dels.size(), 1u);
   EXPECT_EQ(dels[0].type, uint32_t(NETWORK));
   EXPECT_EQ(dels[0].number, enp3s0);

   // A file system mounted now takes the released id; an interface after it a fresh one.
   std::string table = read_file(root + "/proc/self/mountinfo");
   ASSERT_TRUE(write_file(root + "/proc/self/mountinfo",
                          table + "40 26 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"));
   std::vector<Record> adds = messages(tick(), MESSAGE_ADD);
   ASSERT_EQ(adds.size(), 1u);
   EXPECT_EQ(adds[0].type, uint32_t(FILE_SYSTEMS));
   EXPECT_EQ(uint32_t(adds[0].object<File_System_Info>().unique_id), enp3s0);

   std::filesystem::copy(fixture("network-index-hole") + "/sys/class/net/enp3s0",
                         root + "/sys/class/net/eth9", std::filesystem::copy_options::recursive);
   adds = messages(tick(), MESSAGE_ADD);
   ASSERT_EQ(adds.size(), 1u);
   EXPECT_EQ(adds[0].type, uint32_t(NETWORK));
   EXPECT_EQ(adds[0].object<Interface_Info>().unique_id, 20) << "0 to 19 are taken";

   State last = replay(live_log()).back();
   EXPECT_EQ(State::named(last.network, "enp3s0"), nullptr);
   EXPECT_NE(State::named(last.network, "eth9"), nullptr);
   EXPECT_EQ(last.file_systems.size(), 4u);
}

TEST_F(Ticks, SnapshotTickCarriesTheListAndThenTheDelete)
{
   std::string root = home_dir() + "/fixture-laptop";
   k.snapshot = EINA_TRUE;
   tick();
   std::filesystem::remove_all(root + "/sys/class/net/lo");
   k.snapshot = EINA_TRUE;
   std::vector<Record> network = of_kind(tick(), NETWORK);
   ASSERT_EQ(network.size(), 2u);
   EXPECT_EQ(network[0].kind, uint32_t(MESSAGE_REFRESH));
   EXPECT_EQ(network[0].number, 3u) << "the state before this pass";
   EXPECT_EQ(network[1].kind, uint32_t(MESSAGE_DEL));
}

// Holds a reader module's lock from another thread until released.
struct Lock_Holder {
   std::mutex m;
   std::condition_variable cv;
   bool held = false, release = false;
   std::thread thread;
   explicit Lock_Holder(Eina_Lock *lock)
   {
      thread = std::thread([this, lock] {
         eina_lock_take(lock);
         {
            std::unique_lock<std::mutex> g(m);
            held = true;
            cv.notify_all();
            cv.wait(g, [this] { return release; });
         }
         eina_lock_release(lock);
      });
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [this] { return held; });
   }
   ~Lock_Holder()
   {
      {
         std::lock_guard<std::mutex> g(m);
         release = true;
      }
      cv.notify_all();
      thread.join();
   }
};

struct Held_Case {
   const char *name;
   Eina_Lock *(*lock)();
   uint32_t type;  // the kind whose list (or record) the skipped snapshot owes
};

void PrintTo(const Held_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Held_Lock : public Ticks, public testing::WithParamInterface<Held_Case> {};

TEST_P(Held_Lock, PassSkippedWithoutWaitingAndTheOwedListComesNext)
{
   const Held_Case &c = GetParam();
   k.snapshot = EINA_TRUE;
   tick();
   std::vector<uint32_t> without;
   for (uint32_t type : EVERY_LIST)
      if (type != c.type) without.push_back(type);
   {
      // A snapshot tick while the reader holds its lock: the pass returns at once.
      Lock_Holder holder(c.lock());
      k.snapshot = EINA_TRUE;
      std::vector<Record> skipped = tick();
      EXPECT_EQ(list_types(skipped), without);
      EXPECT_TRUE(of_kind(skipped, c.type).empty());
   }
   std::vector<Record> next = tick();
   EXPECT_EQ(list_types(next), std::vector<uint32_t>{c.type}) << "owed by the skipped pass";
   EXPECT_TRUE(list_types(tick()).empty()) << "and only once";
}

INSTANTIATE_TEST_SUITE_P(Table, Held_Lock,
                         testing::Values(Held_Case{"sensors", sensors_lock, SENSORS},
                                         Held_Case{"batteries", batteries_lock, BATTERIES},
                                         Held_Case{"power", power_lock, POWER}),
                         [](const testing::TestParamInfo<Held_Case> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(Ticks, HeldLockOnTheFirstTickOfANewLiveLogStillGivesItsReaderEveryObject)
{
   k.snapshot = EINA_TRUE;
   tick();
   tick();
   {
      Lock_Holder sensors(sensors_lock());
      Lock_Holder power(power_lock());
      // The hour the live log was opened in is over: the tick rotates it first.
      file_earlier(12);
      k.ticks = 17;  // not a full-pass tick of its own: the rotation makes it one
      korvantis_tick(&k, info);
   }
   std::vector<Record> first = written(true);
   ASSERT_FALSE(first.empty());
   EXPECT_EQ(first.front().event, uint32_t(EVENT_BROADCAST)) << "the new file starts afresh";
   EXPECT_EQ(list_types(first),
             (std::vector<uint32_t>{CORES, MEMORY, BATTERIES, NETWORK, FILE_SYSTEMS}));
   // The AC goes off meanwhile: the owed full record carries the new state.
   ASSERT_TRUE(write_file(home_dir() + "/fixture-laptop/sys/class/power_supply/AC/online", "0\n"));
   power_cycle();
   std::vector<Record> second = tick();
   EXPECT_EQ(list_types(second), (std::vector<uint32_t>{SENSORS, POWER}));

   // A reader of the new live log alone learns every object.
   std::vector<State> states = replay(live_log());
   ASSERT_EQ(states.size(), 2u);
   EXPECT_EQ(states[1].sensors.size(), 9u);
   EXPECT_EQ(states[1].cores.size(), 4u);
   EXPECT_EQ(states[1].batteries.size(), 1u);
   EXPECT_EQ(states[1].power, 0);
}

TEST_F(Ticks, RotationStartsTheNewLiveLogWithEveryList)
{
   k.snapshot = EINA_TRUE;
   tick();
   tick();
   file_earlier(12);
   k.ticks = 23;
   korvantis_tick(&k, info);
   std::vector<Record> first = written(true);
   ASSERT_FALSE(first.empty());
   EXPECT_EQ(first.front().event, uint32_t(EVENT_BROADCAST));
   EXPECT_EQ(list_types(first), EVERY_LIST);
   EXPECT_TRUE(messages(first, MESSAGE_ADD).empty());
   std::vector<State> states = replay(live_log());
   ASSERT_EQ(states.size(), 1u);
   EXPECT_EQ(states[0].sensors.size(), 9u);
   EXPECT_EQ(states[0].network.size(), 3u);
}

}  // namespace
