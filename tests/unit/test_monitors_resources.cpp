// The resources monitor into the resource stream: full lists, the changes between two passes
// over a fixture tree changed in between, the cgroup cap, absent sources, and each process's
// cgroup written only when it moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

// Drives one pass at a time and hands back just what that pass added to the resource stream, so
// that each test can compare a pass with the one before it.
class Resources_Monitor : public Resource_Test {
 protected:
   // Length of the stream already decoded. It holds as long as the stream only grows between
   // passes.
   size_t resource_offset = 0;

   // One pass into the resource stream and its frame; the records it wrote.
   std::vector<Record> pass(bool list)
   {
      // Chosen before the pass, which reads it to tell a full list from changes alone.
      k.snapshot = list ? EINA_TRUE : EINA_FALSE;
      resource_pass();
      k.poll_time++;
      std::string bytes = read_file(korvantis_live_log_path("resources"));
      Frames f = decode_frames(bytes.substr(resource_offset));
      EXPECT_TRUE(f.ok);
      // Each pass writes exactly one frame, even when nothing moved.
      EXPECT_EQ(f.frames.size(), 1u);
      resource_offset = bytes.size();
      return records_of(f.frames, korvantis_resource_format);
   }
};

// Keeps the records of one kind and type in the order written. For a change the type also names
// the field: RESOURCE_PRESSURE + 1 is avg10 and RESOURCE_PRESSURE + 5 the total.
std::vector<Record> _of(const std::vector<Record> &all, uint32_t kind, uint32_t type)
{
   std::vector<Record> out;
   for (const Record &r : messages(all, kind))
      if (r.type == type) out.push_back(r);
   return out;
}

TEST_F(Resources_Monitor, full_list_then_the_changes_of_a_changed_tree)
{
   // A copy, because the test rewrites the tree between passes; tests that only read use the
   // fixture in place.
   std::string root = fixture_copy("resources-systemd-v2");
   korvantis_system_root_set(root.c_str());
   std::vector<Record> first = pass(true);
   ASSERT_GE(first.size(), 2u);
   EXPECT_EQ(first.front().event, uint32_t(EVENT_BROADCAST));
   EXPECT_EQ(first.back().event, uint32_t(EVENT_SNAPSHOT));
   // The order counts as well as the numbers: the loop compares by position, and the checks after
   // it pick pressure as 0 and the cgroups as 5.
   struct {
      uint32_t type, count;
   } lists[] = {{RESOURCE_PRESSURE, 1}, {RESOURCE_LOAD, 1},        {RESOURCE_NET_COUNTERS, 1},
                {RESOURCE_DISKS, 4},    {RESOURCE_CGROUP_TREE, 1}, {RESOURCE_CGROUPS, 14}};
   std::vector<Record> refresh = messages(first, MESSAGE_REFRESH);
   ASSERT_EQ(refresh.size(), std::size(lists));
   for (size_t i = 0; i < refresh.size(); i++) {
      EXPECT_EQ(refresh[i].type, lists[i].type);
      EXPECT_EQ(refresh[i].number, lists[i].count);
   }
   EXPECT_EQ(refresh[0].object<Pressure_Info>().lines[PRESSURE_IO_SOME].total_us, 987654321u);
   // Kept for its unique id: later changes and deletions name a cgroup by that id, not by its
   // path.
   Cgroup_Info sys = refresh[5].object<Cgroup_Info>(3);
   EXPECT_STREQ(sys.path, "/system.slice");
   Cgroup_Info cron = refresh[5].object<Cgroup_Info>(6);
   EXPECT_STREQ(cron.path, "/system.slice/cron.service");

   // Nothing moved: nothing but the pass's frame.
   std::vector<Record> quiet = pass(false);
   EXPECT_TRUE(messages(quiet).empty());

   // Averages are kept in hundredths, so 2.00 reads as 200 against 152 before, a change of 48. The
   // total goes up by 1000.
   write_file(root + "/proc/pressure/cpu",
              "some avg10=2.00 avg60=0.50 avg300=0.25 total=123457789\n"
              "full avg10=0.00 avg60=0.10 avg300=0.05 total=0\n");
   // 4096 above the former 1073741824; the change record carries the difference, not the new
   // value.
   write_file(root + "/sys/fs/cgroup/system.slice/memory.current", "1073745920\n");
   // One cgroup goes and another comes between the same two passes, so a deletion and an addition
   // must both come out of one comparison.
   std::filesystem::remove_all(root + "/sys/fs/cgroup/system.slice/cron.service");
   std::filesystem::create_directories(root + "/sys/fs/cgroup/system.slice/new.service");
   write_file(root + "/sys/fs/cgroup/system.slice/new.service/pids.current", "2\n");
   std::vector<Record> second = pass(false);
   std::vector<Record> avg10 = _of(second, MESSAGE_CHANGE, RESOURCE_PRESSURE + 1);
   // One record: the other pressure lines kept their avg10, and a value that stays the same isn't
   // written.
   ASSERT_EQ(avg10.size(), 1u);
   EXPECT_EQ(avg10[0].number, uint32_t(PRESSURE_CPU_SOME));
   EXPECT_EQ(avg10[0].value(), 200 - 152);
   std::vector<Record> total = _of(second, MESSAGE_CHANGE, RESOURCE_PRESSURE + 5);
   ASSERT_EQ(total.size(), 1u);
   EXPECT_EQ(total[0].value(), 1000);
   std::vector<Record> memory = _of(second, MESSAGE_CHANGE, RESOURCE_CGROUPS + 5);
   ASSERT_EQ(memory.size(), 1u);
   EXPECT_EQ(memory[0].number, uint32_t(sys.unique_id));
   EXPECT_EQ(memory[0].value(), 4096);
   std::vector<Record> gone = _of(second, MESSAGE_DEL, RESOURCE_CGROUPS);
   ASSERT_EQ(gone.size(), 1u);
   EXPECT_EQ(gone[0].number, uint32_t(cron.unique_id));
   std::vector<Record> added = _of(second, MESSAGE_ADD, RESOURCE_CGROUPS);
   ASSERT_EQ(added.size(), 1u);
   Cgroup_Info fresh = added[0].object<Cgroup_Info>();
   EXPECT_STREQ(fresh.path, "/system.slice/new.service");
   // The new directory holds pids.current alone, so that is the single flag set; present tells a
   // value that was read from one that had no source.
   EXPECT_EQ(fresh.present, KORVANTIS_CGROUP_PIDS);
   EXPECT_EQ(fresh.pids, 2u);
   // The main log got nothing of it.
   EXPECT_TRUE(written().empty());
}

// The fixture has 14 cgroups: with a cap of 3, three are listed and 11 counted as left out. The
// list's own number must agree with the tree's count.
TEST_F(Resources_Monitor, cap_from_the_settings)
{
   korvantis_system_root_set(fixture("resources-systemd-v2").c_str());
   config.cgroup_cap = 3;
   std::vector<Record> capped = pass(true);
   std::vector<Record> tree = _of(capped, MESSAGE_REFRESH, RESOURCE_CGROUP_TREE);
   ASSERT_EQ(tree.size(), 1u);
   Cgroup_Tree t = tree[0].object<Cgroup_Tree>();
   EXPECT_EQ(t.count, 3u);
   EXPECT_EQ(t.left_out, 11u);
   EXPECT_EQ(t.cap, 3u);
   EXPECT_EQ(_of(capped, MESSAGE_REFRESH, RESOURCE_CGROUPS)[0].number, 3u);
}

TEST_F(Resources_Monitor, absent_sources_are_left_out)
{
   // A kernel without pressure and without the unified hierarchy: those kinds are left out,
   // never written as zeros.
   korvantis_system_root_set(fixture("resources-no-psi").c_str());
   // A process is there to be looked up, so the missing process record below comes from the absent
   // hierarchy and not from an empty process table.
   process_set(700, 1800000000, 5);
   std::vector<Record> bare = pass(true);
   std::vector<uint32_t> types;
   for (const Record &r : messages(bare, MESSAGE_REFRESH)) types.push_back(r.type);
   // The whole vector is compared, so an extra list fails the test as much as a missing one.
   EXPECT_EQ(types, (std::vector<uint32_t>{RESOURCE_LOAD}));
   EXPECT_TRUE(_of(bare, MESSAGE_ADD, RESOURCE_PROCESS_CGROUPS).empty());
}

// The last argument of process_set stands for how much the process has run: a pass between full
// lists reads the cgroup again when it has changed.
TEST_F(Resources_Monitor, process_cgroup_read_when_new_when_ran_and_at_full_lists)
{
   std::string root = fixture_copy("resources-systemd-v2");
   korvantis_system_root_set(root.c_str());
   // Set in falling pid order, yet the records come out by rising pid: 1, 812, 2000. The indexes
   // below rely on that.
   process_set(2000, 1800000100, 7);
   process_set(812, 1800000050, 3);
   process_set(1, 1799990000, 100);
   std::vector<Record> first = pass(true);
   std::vector<Record> added = _of(first, MESSAGE_ADD, RESOURCE_PROCESS_CGROUPS);
   ASSERT_EQ(added.size(), 3u);
   Process_Cgroup ssh = added[1].object<Process_Cgroup>();
   EXPECT_EQ(ssh.pid, 812);
   EXPECT_EQ(ssh.start, 1800000050);
   EXPECT_STREQ(ssh.path, "/system.slice/ssh.service");
   EXPECT_EQ(added[0].object<Process_Cgroup>().pid, 1);

   // Moved, but it did not run: not read, nothing written.
   write_file(root + "/proc/812/cgroup", "0::/system.slice/other.service\n");
   EXPECT_TRUE(messages(pass(false)).empty());
   // It ran: read, and its move written as the new path.
   process_set(812, 1800000050, 4);
   std::vector<Record> moved = _of(pass(false), MESSAGE_CHANGE, RESOURCE_PROCESS_CGROUP_PATH);
   ASSERT_EQ(moved.size(), 1u);
   EXPECT_EQ(moved[0].number, 812u);
   EXPECT_EQ(moved[0].change, uint32_t(CHANGE_STRING));
   // The path is 27 characters and the payload includes its closing zero byte, hence 28; without
   // the explicit length the string would stop before that byte.
   EXPECT_EQ(moved[0].payload, std::string("/system.slice/other.service\0", 28));
   // A process that never runs shows its move at the next full list.
   write_file(root + "/proc/1/cgroup", "0::/system.slice\n");
   EXPECT_TRUE(messages(pass(false)).empty());
   // The full list gives the count of three, and the move of pid 1 comes in the same pass as a
   // change record.
   std::vector<Record> listed = pass(true);
   std::vector<Record> list = _of(listed, MESSAGE_REFRESH, RESOURCE_PROCESS_CGROUPS);
   ASSERT_EQ(list.size(), 1u);
   EXPECT_EQ(list[0].number, 3u);
   std::vector<Record> init = _of(listed, MESSAGE_CHANGE, RESOURCE_PROCESS_CGROUP_PATH);
   ASSERT_EQ(init.size(), 1u);
   EXPECT_EQ(init[0].number, 1u);
   // Gone, and a pid taken by a new process: deleted, and added again.
   int32_t pid = 2000;
   eina_hash_del_by_key(processes, &pid);
   // The pid stays and the start differs, which makes it another process: the old 812 is deleted
   // and a new one added, rather than one record changed.
   process_set(812, 1800000200, 0);
   std::vector<Record> last = pass(false);
   std::vector<uint32_t> deleted;
   for (const Record &r : _of(last, MESSAGE_DEL, RESOURCE_PROCESS_CGROUPS))
      deleted.push_back(r.number);
   // Sorted because the order of the deletions isn't what is tested.
   std::sort(deleted.begin(), deleted.end());
   EXPECT_EQ(deleted, (std::vector<uint32_t>{812, 2000}));
   std::vector<Record> again = _of(last, MESSAGE_ADD, RESOURCE_PROCESS_CGROUPS);
   ASSERT_EQ(again.size(), 1u);
   EXPECT_EQ(again[0].object<Process_Cgroup>().start, 1800000200);
}

}  // namespace
