// Resource readers: pressure, load, disks, TCP/UDP counters and control groups against fixture
// trees of a pure v2 systemd machine, a hybrid one and a kernel without pressure figures.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "system_fixture.h"

using namespace kvtest;

namespace {

// The averages are held as hundredths of a percent in whole numbers, so 152 stands for 1.52 %, and
// the totals are microseconds in 64 bits. Zeros are part of the table on purpose: a line of zeros
// that was read still has present at 1.
TEST(Pressure, every_line_of_the_three_files)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   Pressure_Info p;
   ASSERT_TRUE(pressure_info(&p));
   // Rows name their slot in p.lines by constant, so the rows can stand in any order here, but a
   // wrong constant would compare one resource with another's figures.
   struct {
      int entry;
      uint32_t avg10, avg60, avg300;
      uint64_t total;
   } expect[] = {
      {PRESSURE_CPU_SOME, 152, 50, 25, 123456789}, {PRESSURE_CPU_FULL, 0, 10, 5, 0},
      {PRESSURE_MEMORY_SOME, 0, 50, 25, 5555},     {PRESSURE_MEMORY_FULL, 0, 10, 5, 4444},
      {PRESSURE_IO_SOME, 1230, 50, 25, 987654321}, {PRESSURE_IO_FULL, 1005, 10, 5, 876543210},
   };
   for (const auto &e : expect) {
      SCOPED_TRACE(e.entry);
      const Pressure_Line &l = p.lines[e.entry];
      EXPECT_EQ(l.present, 1u);
      EXPECT_EQ(l.avg10, e.avg10);
      EXPECT_EQ(l.avg60, e.avg60);
      EXPECT_EQ(l.avg300, e.avg300);
      EXPECT_EQ(l.total_us, e.total);
   }
}

// The braces end the first root and its figures, so the second half can use the same names for a
// tree of its own.
TEST(Pressure, cpu_without_full_line_and_kernel_without_pressure)
{
   {
      Root_Scope root(fixture("resources-hybrid"));
      Pressure_Info p;
      ASSERT_TRUE(pressure_info(&p));
      EXPECT_EQ(p.lines[PRESSURE_CPU_SOME].present, 1u);
      EXPECT_EQ(p.lines[PRESSURE_CPU_SOME].avg10, 31u);
      EXPECT_EQ(p.lines[PRESSURE_CPU_SOME].total_us, 554633564u);
      // A missing line is no failure: the call still returns true, and only this slot's present
      // flag tells that its zeros were not read.
      EXPECT_EQ(p.lines[PRESSURE_CPU_FULL].present, 0u);
      EXPECT_EQ(p.lines[PRESSURE_IO_FULL].total_us, 50000u);
   }
   Root_Scope root(fixture("resources-no-psi"));
   Pressure_Info p;
   EXPECT_FALSE(pressure_info(&p));
   // Even after a false return the present flags have to be 0, so that a caller looping over the
   // lines takes none of them for a reading.
   for (const Pressure_Line &l : p.lines) EXPECT_EQ(l.present, 0u);
}

// Loads are hundredths as well, 152 for a load of 1.52. The running and total tasks come from a
// single field of the kernel's load line, which writes them as 3/612.
TEST(Load, averages_and_tasks)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   Load_Info l;
   ASSERT_TRUE(load_info(&l));
   EXPECT_EQ(l.load_1, 152u);
   EXPECT_EQ(l.load_5, 98u);
   EXPECT_EQ(l.load_15, 40u);
   EXPECT_EQ(l.running, 3u);
   EXPECT_EQ(l.tasks, 612u);
   EXPECT_EQ(l.present, 1u);
   // This root is opened while the first is still in scope, so the readers must follow the latest
   // one. Only the return value is checked afterwards, not what is left in l.
   Root_Scope none(home_dir() + "/nothing-here");
   EXPECT_FALSE(load_info(&l));
}

TEST(Disks, used_devices_whole_disks_and_partitions)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   Eina_List *list = disks_find();
   // Rows are compared by position, so the order of the list counts too. The kernel counts sectors
   // of 512 bytes whatever the device uses, and the ull keeps the product in 64 bits: 12690346
   // sectors are 6497457152 bytes, too many for 32.
   struct {
      const char *name;
      uint8_t partition;
      uint64_t reads, writes, read_bytes, written_bytes, busy, in_flight, queue;
   } expect[] = {
      {"loop1", 0, 57, 0, 2192 * 512ull, 0, 24, 0, 12},
      {"nvme0n1", 0, 168211, 389811, 12690346 * 512ull, 29081266 * 512ull, 185380, 2, 342105},
      {"nvme0n1p1", 1, 356, 2, 13542 * 512ull, 2 * 512ull, 108, 0, 67},
      {"nvme0n1p2", 1, 167729, 389809, 12669188 * 512ull, 29081264 * 512ull, 185268, 2, 331382},
   };
   // The assertion stops the test here when the count is wrong, since the loop below reads four
   // items by index.
   ASSERT_EQ(eina_list_count(list), 4u);
   for (unsigned i = 0; i < 4; i++) {
      SCOPED_TRACE(expect[i].name);
      Disk_Info *d = nth<Disk_Info>(list, i);
      EXPECT_STREQ(d->name, expect[i].name);
      EXPECT_EQ(d->partition, expect[i].partition);
      EXPECT_EQ(d->reads, expect[i].reads);
      EXPECT_EQ(d->writes, expect[i].writes);
      EXPECT_EQ(d->read_bytes, expect[i].read_bytes);
      EXPECT_EQ(d->written_bytes, expect[i].written_bytes);
      EXPECT_EQ(d->busy_ms, expect[i].busy);
      EXPECT_EQ(d->in_flight, expect[i].in_flight);
      EXPECT_EQ(d->queue_ms, expect[i].queue);
   }
   // The caller owns the list that disks_find returns, and frees it before the variable is used
   // for the next tree.
   list_free(list);
   // The eleven fields of older kernels; a device that never did I/O gives nothing.
   Root_Scope hybrid(fixture("resources-hybrid"));
   list = disks_find();
   ASSERT_EQ(eina_list_count(list), 1u);
   EXPECT_EQ(nth<Disk_Info>(list, 0)->queue_ms, 12u);
   list_free(list);
   Root_Scope no_psi(fixture("resources-no-psi"));
   // Eina's empty list is a null pointer, so no device to show and no list at all look alike, and
   // there is nothing to free.
   EXPECT_EQ(disks_find(), nullptr);
}

// Each counter has its own distinct value in the fixture's figures, so a value taken from a
// neighbouring column shows up as a mismatch here.
TEST(Net_Counters, tcp_and_udp_by_name)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   Net_Counters c;
   ASSERT_TRUE(net_counters_get(&c));
   EXPECT_EQ(c.tcp_active_opens, 8123u);
   EXPECT_EQ(c.tcp_passive_opens, 412u);
   EXPECT_EQ(c.tcp_attempt_fails, 96u);
   EXPECT_EQ(c.tcp_estab_resets, 311u);
   EXPECT_EQ(c.tcp_curr_estab, 23u);
   EXPECT_EQ(c.tcp_in_segs, 1803446u);
   EXPECT_EQ(c.tcp_out_segs, 1682611u);
   EXPECT_EQ(c.tcp_retrans_segs, 1234u);
   EXPECT_EQ(c.tcp_in_errs, 7u);
   EXPECT_EQ(c.tcp_out_rsts, 2345u);
   // Udp, not UdpLite's zeros that follow it.
   EXPECT_EQ(c.udp_in_datagrams, 104420u);
   EXPECT_EQ(c.udp_no_ports, 45u);
   EXPECT_EQ(c.udp_in_errors, 3u);
   EXPECT_EQ(c.udp_out_datagrams, 107312u);
   EXPECT_EQ(c.udp_rcvbuf_errors, 2u);
   EXPECT_EQ(c.udp_sndbuf_errors, 1u);
   EXPECT_EQ(c.present, 1u);
   Root_Scope hybrid(fixture("resources-hybrid"));
   // The same c still has present at 1 from the read above, so the failing call has to clear the
   // flag itself; otherwise old counters would pass for new ones.
   EXPECT_FALSE(net_counters_get(&c));
   EXPECT_EQ(c.present, 0u);
}

// Copies the paths in list order, so a comparison with a vector checks both which groups were
// found and their order. The strings outlive list_free, and a null list gives an empty vector.
std::vector<std::string> _paths(Eina_List *list)
{
   std::vector<std::string> paths;
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data) paths.push_back(static_cast<Cgroup_Info *>(data)->path);
   return paths;
}

// Finds a group by its exact path, or gives null. The pointer belongs to the list and must not be
// used after list_free.
const Cgroup_Info *_group(Eina_List *list, const char *path)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   if (strcmp(static_cast<Cgroup_Info *>(data)->path, path) == 0)
      return static_cast<Cgroup_Info *>(data);
   return nullptr;
}

// The depth is the number of path components, with the root at 0. Groups of a level come before
// those of the next, siblings by name: 1 + 4 + 4 + 3 + 2 gives the 14 expected.
TEST(Cgroups, systemd_tree_breadth_first_to_depth_four)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   Cgroup_Tree tree;
   Eina_List *list = cgroups_find(0, &tree);
   std::vector<std::string> expect = {
      "/",
      "/init.scope",
      "/machine.slice",
      "/system.slice",
      "/user.slice",
      "/machine.slice/libpod-4f2a.scope",
      "/system.slice/cron.service",
      "/system.slice/ssh.service",
      "/user.slice/user-1000.slice",
      "/machine.slice/libpod-4f2a.scope/container",
      "/user.slice/user-1000.slice/session-2.scope",
      "/user.slice/user-1000.slice/user@1000.service",
      "/machine.slice/libpod-4f2a.scope/container/web",
      "/user.slice/user-1000.slice/user@1000.service/app.slice",
   };
   EXPECT_EQ(_paths(list), expect);
   EXPECT_EQ(tree.found, 1u);
   EXPECT_EQ(tree.count, expect.size());
   EXPECT_EQ(tree.left_out, 0u);
   // The walk was asked for a cap of 0, which selects the default, and the tree reports the cap
   // really used.
   EXPECT_EQ(tree.cap, 512u);

   const Cgroup_Info *top = _group(list, "/");
   ASSERT_NE(top, nullptr);
   EXPECT_EQ(top->depth, 0u);
   // The root has no memory.current nor pids.current: absent, not zero.
   EXPECT_EQ(top->present, KORVANTIS_CGROUP_CPU | KORVANTIS_CGROUP_IO |
                              KORVANTIS_CGROUP_CPU_PRESSURE | KORVANTIS_CGROUP_MEMORY_PRESSURE |
                              KORVANTIS_CGROUP_IO_PRESSURE);
   // The same bytes as nvme0n1 in the disk test on this tree: 12690346 sectors of 512 bytes read
   // and 29081266 written.
   EXPECT_EQ(top->io_read_bytes, 6497457152u);
   EXPECT_EQ(top->io_written_bytes, 14889608192u);

   const Cgroup_Info *sys = _group(list, "/system.slice");
   ASSERT_NE(sys, nullptr);
   EXPECT_EQ(sys->depth, 1u);
   // Eight bits for the eight flags this test names, so this group has the figures that the root
   // and the container below lack in part.
   EXPECT_EQ(sys->present, 0xFFu);
   // Microseconds: 200 seconds in user mode and 100 in the system make the 300 of usage.
   EXPECT_EQ(sys->cpu_usage_us, 300000000u);
   EXPECT_EQ(sys->cpu_user_us, 200000000u);
   EXPECT_EQ(sys->cpu_system_us, 100000000u);
   EXPECT_EQ(sys->memory_bytes, 1073741824u);
   EXPECT_EQ(sys->swap_bytes, 4096u);
   EXPECT_EQ(sys->io_read_bytes, 1048576u + 512u);  // summed over devices
   EXPECT_EQ(sys->io_written_bytes, 2097152u + 1024u);
   EXPECT_EQ(sys->pids, 120u);
   EXPECT_EQ(sys->cpu_some_us, 1000u);
   EXPECT_EQ(sys->memory_some_us, 50u);
   EXPECT_EQ(sys->memory_full_us, 40u);
   EXPECT_EQ(sys->io_some_us, 3000u);
   EXPECT_EQ(sys->io_full_us, 2000u);

   const Cgroup_Info *web = _group(list, "/machine.slice/libpod-4f2a.scope/container/web");
   ASSERT_NE(web, nullptr);
   EXPECT_EQ(web->depth, 4u);
   EXPECT_EQ(web->present, KORVANTIS_CGROUP_CPU | KORVANTIS_CGROUP_MEMORY | KORVANTIS_CGROUP_SWAP |
                              KORVANTIS_CGROUP_IO | KORVANTIS_CGROUP_PIDS);
   list_free(list);
}

// The walk goes breadth first, so a cap drops the deepest groups first: 5 keeps the root and the
// four groups below it, ending at /user.slice. The caps 13 and 14 stand on both sides of the exact
// fit, with one group left out and then none.
TEST(Cgroups, count_cap_leaves_the_rest_out_and_counts_it)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   for (uint32_t cap : {1u, 5u, 13u, 14u}) {
      SCOPED_TRACE(cap);
      Cgroup_Tree tree;
      Eina_List *list = cgroups_find(cap, &tree);
      std::vector<std::string> paths = _paths(list);
      EXPECT_EQ(paths.size(), std::min(cap, 14u));
      EXPECT_EQ(paths[0], "/");
      EXPECT_EQ(tree.count, paths.size());
      // The walk has to go on counting after the cap is reached, or this difference could not be
      // told.
      EXPECT_EQ(tree.left_out, 14u - paths.size());
      EXPECT_EQ(tree.cap, cap);
      if (cap == 5u) {
         EXPECT_EQ(paths.back(), "/user.slice");
      }
      list_free(list);
   }
}

TEST(Cgroups, hybrid_machine_unified_mount_without_controllers)
{
   Root_Scope root(fixture("resources-hybrid"));
   Cgroup_Tree tree;
   Eina_List *list = cgroups_find(0, &tree);
   EXPECT_EQ(_paths(list), (std::vector<std::string>{"/", "/system.slice", "/user.slice"}));
   const Cgroup_Info *user = _group(list, "/user.slice");
   ASSERT_NE(user, nullptr);
   EXPECT_EQ(user->present, KORVANTIS_CGROUP_CPU);
   EXPECT_EQ(user->cpu_usage_us, 1000000u);
   // Zero here means not read, as the missing memory flag above says; a reader must look at
   // present before the figure.
   EXPECT_EQ(user->memory_bytes, 0u);
   list_free(list);
   char path[256];
   ASSERT_TRUE(process_cgroup_get(700, path, sizeof(path)));
   EXPECT_STREQ(path, "/user.slice");
   // After a false return the content of path is not checked, so nothing may rely on it.
   EXPECT_FALSE(process_cgroup_get(701, path, sizeof(path)));
   EXPECT_FALSE(process_cgroup_get(702, path, sizeof(path)));
}

TEST(Cgroups, no_unified_hierarchy_gives_nothing)
{
   Root_Scope root(fixture("resources-no-psi"));
   Cgroup_Tree tree;
   EXPECT_EQ(cgroups_find(0, &tree), nullptr);
   // With a null list, found at 0 tells that there was no hierarchy to walk.
   EXPECT_EQ(tree.found, 0u);
   EXPECT_EQ(tree.count, 0u);
}

TEST(Cgroups, a_group_removed_between_two_walks_is_gone)
{
   // The test deletes a directory, so it works on a copy and leaves the fixture that other tests
   // read untouched.
   std::string copy = fixture_copy("resources-systemd-v2");
   Root_Scope root(copy);
   // The tree argument may be null when only the list is wanted.
   Eina_List *list = cgroups_find(0, nullptr);
   EXPECT_NE(_group(list, "/system.slice/cron.service"), nullptr);
   list_free(list);
   std::filesystem::remove_all(copy + "/sys/fs/cgroup/system.slice/cron.service");
   list = cgroups_find(0, nullptr);
   EXPECT_EQ(_group(list, "/system.slice/cron.service"), nullptr);
   // One less than the 14 of the full tree: the second walk reads the directories again, and the
   // siblings of the removed group stay.
   EXPECT_EQ(eina_list_count(list), 13u);
   list_free(list);
}

TEST(Cgroups, process_group_from_its_unified_line)
{
   Root_Scope root(fixture("resources-systemd-v2"));
   char path[256];
   ASSERT_TRUE(process_cgroup_get(812, path, sizeof(path)));
   EXPECT_STREQ(path, "/system.slice/ssh.service");
   // Eight bytes hold seven characters and the terminator, so a longer path is cut to "/init.s".
   // The call still returns true, which means the return value does not tell a caller about the
   // cut.
   char small[8];
   ASSERT_TRUE(process_cgroup_get(1, small, sizeof(small)));
   EXPECT_STREQ(small, "/init.s");
}

// This machine: the root group is found wherever the unified hierarchy is mounted, and the
// pressure files read as the kernel has them.
TEST(Resources_Real, this_machine)
{
   struct stat st;
   Pressure_Info p;
   // No root is set here, so the real files are read. The expected answer comes from the machine
   // itself, which lets the test pass with and without pressure figures in the kernel.
   EXPECT_EQ(bool(pressure_info(&p)), stat("/proc/pressure/cpu", &st) == 0);
   Cgroup_Tree tree;
   Eina_List *list = cgroups_find(0, &tree);
   // On a machine without a unified hierarchy these checks are skipped rather than failed.
   if (tree.found) {
      ASSERT_NE(list, nullptr);
      EXPECT_STREQ(static_cast<Cgroup_Info *>(eina_list_data_get(list))->path, "/");
   }
   list_free(list);
   char path[256];
   if (tree.found) {
      EXPECT_TRUE(process_cgroup_get(getpid(), path, sizeof(path)));
   }
}

}  // namespace
