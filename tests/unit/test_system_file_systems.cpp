// File systems: the mount table, sizes through the statfs hook, block device counters,
// mounts that hang, and the type lookup.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "system/linux/file_systems.h"
#include "system_fixture.h"

using namespace kvtest;

namespace {

// Checks the mount list, sizes, device counters and type lookup on fixture trees with a fake
// statfs, then the list on this machine without it. Root_Scope picks the tree and Hook_Scope
// installs the fake, which answers from a small table and can be made to block for two mounts.
// Blocking is steered by a flag changed under this mutex, with the condition variable waking the
// blocked calls once the flag is cleared. Every list a test obtains goes back through _free().
std::mutex g_lock;
std::condition_variable g_release;
bool g_hang = false;
// Calls now blocked in the fake. Atomic because Hook_Scope and the hanging test read it without
// g_lock.
std::atomic<int> g_hanging{0};

struct Figures {
   const char *mount;
   long type;
   uint64_t frsize, blocks, bfree;
};

// Mounts of the fixture that have no row here, such as /run, make the fake fail, which is how the
// tests get entries without figures. The zero bfree of the USB stick makes used equal to total:
// 1000 * 512 = 512000.
const Figures FIGURES[] = {
   {"/", 0xEF53, 4096, 1000000, 250000},
   {"/media/usb stick", 0x4d44, 512, 1000, 0},
   {"/mnt/nfs", 0x6969, 1048576, 2000, 500},
   {"/mnt/remote", 0x65735546, 4096, 100, 100},
};

// Known figures for the fixture's mounts; the network and FUSE mounts hang while g_hang.
int _fake_statfs(const char *mount, struct statfs *out)
{
   std::string m = mount;
   if (m == "/mnt/nfs" || m == "/mnt/remote") {
      // Only the two remote mounts take the lock, so the others can never be held up by it.
      std::unique_lock<std::mutex> guard(g_lock);
      if (g_hang) {
         g_hanging++;
         // Waiting gives up g_lock, so the second mount can block here as well and a test can
         // still change g_hang. The predicate absorbs spurious wakeups; after 30 seconds the call
         // goes on and answers normally.
         g_release.wait_for(guard, std::chrono::seconds(30), [] { return !g_hang; });
         g_hanging--;
      }
   }
   for (const Figures &f : FIGURES)
      if (m == f.mount) {
         memset(out, 0, sizeof(*out));
         out->f_type = f.type;
         out->f_bsize = long(f.frsize);
         out->f_frsize = long(f.frsize);
         out->f_blocks = f.blocks;
         out->f_bfree = f.bfree;
         out->f_bavail = f.bfree;
         return 0;
      }
   errno = ENOENT;
   return -1;
}

struct Hook_Scope {
   Hook_Scope()
   {
      file_systems_statfs_set(_fake_statfs);
   }
   ~Hook_Scope()
   {
      {
         // Changing the flag under the mutex keeps a waiter from testing the old value and then
         // missing the notification.
         std::lock_guard<std::mutex> guard(g_lock);
         g_hang = false;
      }
      g_release.notify_all();
      // The workers still inside the hook leave it before the hook goes away.
      wait_for([] { return g_hanging.load() == 0; }, std::chrono::seconds(30));
      file_systems_statfs_set(nullptr);
   }
};

// Returns the first record with exactly this mount point, or null. The record still belongs to the
// list, so the pointer is dead after _free().
File_System_Info *_find(Eina_List *list, const char *mount)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   {
      auto *fs = static_cast<File_System_Info *>(data);
      if (!strcmp(fs->mount, mount)) return fs;
   }
   return nullptr;
}

// EINA_LIST_FREE unlinks each node before handing over its data, so the records and the list go
// together. A null list runs no iteration.
void _free(Eina_List *list)
{
   void *data;
   EINA_LIST_FREE(list, data) file_system_info_free(static_cast<File_System_Info *>(data));
}

TEST(File_Systems, mount_table_sizes_and_device_counters)
{
   Root_Scope root(fixture("file-systems-mountinfo"));
   // Declared after the root scope and so destroyed before it: blocked calls are let go while the
   // fixture root is still set.
   Hook_Scope hook;
   Eina_List *list = file_systems_find();
   ASSERT_EQ(eina_list_count(list), 7u);
   const char *order[] = {"/",          "/proc",    "/run",       "/media/usb stick",
                          "/tank/home", "/mnt/nfs", "/mnt/remote"};
   for (unsigned i = 0; i < 7; i++) EXPECT_STREQ(nth<File_System_Info>(list, i)->mount, order[i]);

   File_System_Info *root_fs = _find(list, "/");
   EXPECT_STREQ(root_fs->path, "/dev/nvme0n1p2");
   EXPECT_STREQ(root_fs->type_name, "ext4");
   EXPECT_EQ(root_fs->type, 0xEF53u);
   // 1000000 blocks * 4096 bytes; used is (1000000 - 250000) * 4096 = 3072000000.
   EXPECT_EQ(root_fs->total, 4096000000u);
   EXPECT_EQ(root_fs->used, 3072000000u);
   // The counters are in 512-byte sectors. The cast keeps the product in 64 bits: 9876543 * 512 =
   // 5056790016 does not fit in 32.
   EXPECT_EQ(root_fs->rate_1, uint64_t(9876543) * 512);
   EXPECT_EQ(root_fs->rate_2, uint64_t(8765432) * 512);
   EXPECT_EQ(root_fs->unique_id, 0);

   // "\040" in the table is a space.
   File_System_Info *usb = _find(list, "/media/usb stick");
   ASSERT_NE(usb, nullptr);
   EXPECT_STREQ(usb->path, "/dev/sdb1");
   EXPECT_EQ(usb->total, 512000u);
   EXPECT_EQ(usb->used, 512000u);
   EXPECT_EQ(usb->rate_1, 2048u * 512);
   EXPECT_EQ(usb->rate_2, 16u * 512);

   // No block device behind tmpfs or a ZFS data set; no figures where statfs fails.
   File_System_Info *run = _find(list, "/run");
   EXPECT_STREQ(run->type_name, "tmpfs");
   // The fake answers ENOENT for /run, yet the mount stays in the list with zero sizes.
   EXPECT_EQ(run->total, 0u);
   EXPECT_EQ(run->rate_1, 0u);
   File_System_Info *zfs = _find(list, "/tank/home");
   EXPECT_STREQ(zfs->path, "tank/home");
   EXPECT_EQ(zfs->rate_1, 0u);

   File_System_Info *nfs = _find(list, "/mnt/nfs");
   EXPECT_STREQ(nfs->path, "server:/export");
   EXPECT_STREQ(nfs->type_name, "nfs4");
   EXPECT_EQ(nfs->total, uint64_t(2000) * 1048576);
   EXPECT_EQ(nfs->used, uint64_t(1500) * 1048576);
   EXPECT_STREQ(_find(list, "/mnt/remote")->type_name, "fuse.sshfs");
   _free(list);
}

// A dead server must not stall the caller: the hanging mounts report their last known
// figures (or none before the first answer), and the call returns at once.
TEST(File_Systems, hanging_network_mounts_do_not_stall_the_caller)
{
   Root_Scope root(fixture("file-systems-mountinfo"));
   Hook_Scope hook;
   {
      // The inner block drops the lock before the list is read; if it were still held, the fake
      // could not get past its own lock.
      std::lock_guard<std::mutex> guard(g_lock);
      g_hang = true;
   }
   auto start = std::chrono::steady_clock::now();
   Eina_List *list = file_systems_find();
   // Well under the 30 seconds the fake blocks for, so a call that waited for it would fail here.
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
   EXPECT_EQ(_find(list, "/mnt/nfs")->total, 0u);
   // Local mounts keep their figures while the remote ones hang.
   EXPECT_EQ(_find(list, "/")->total, 4096000000u);
   _free(list);

   {
      std::lock_guard<std::mutex> guard(g_lock);
      g_hang = false;
   }
   g_release.notify_all();
   // Once the servers answer, the figures of both mounts are known.
   EXPECT_TRUE(wait_for(
      [] {
         Eina_List *l = file_systems_find();
         bool known = _find(l, "/mnt/nfs")->total == uint64_t(2000) * 1048576 &&
                      _find(l, "/mnt/remote")->total == 100u * 4096;
         _free(l);
         return known;
      },
      std::chrono::seconds(20)));

   {
      // Hangs again now that both figures are known, so the passes below must show the earlier
      // values instead of zeros.
      std::lock_guard<std::mutex> guard(g_lock);
      g_hang = true;
   }
   for (int pass = 0; pass < 3; pass++) {
      start = std::chrono::steady_clock::now();
      list = file_systems_find();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(_find(list, "/mnt/nfs")->total, uint64_t(2000) * 1048576);
      EXPECT_EQ(_find(list, "/mnt/remote")->total, 100u * 4096);
      _free(list);
   }
   // One worker per hanging mount, not one per pass.
   EXPECT_LE(g_hanging.load(), 2);
}

struct In_Use_Case {
   const char *fixture;
   const char *name;
   bool expect;
};

class File_System_In_Use : public ::testing::TestWithParam<In_Use_Case> {};

TEST_P(File_System_In_Use, type_names_without_regard_to_case)
{
   Root_Scope root(fixture(GetParam().fixture));
   // The cast reduces the result to true or false, so the comparison does not depend on which
   // nonzero value stands for yes.
   EXPECT_EQ(bool(file_system_in_use(GetParam().name)), GetParam().expect);
}

// ZFS is found in one table and not in the other, so the answer must come from the current root. A
// null name has to give false.
INSTANTIATE_TEST_SUITE_P(Tables, File_System_In_Use,
                         ::testing::Values(In_Use_Case{"file-systems-mountinfo", "ZFS", true},
                                           In_Use_Case{"file-systems-mountinfo", "zfs", true},
                                           In_Use_Case{"file-systems-mountinfo", "Ext4", true},
                                           In_Use_Case{"file-systems-mountinfo", "btrfs", false},
                                           In_Use_Case{"file-systems-mountinfo", nullptr, false},
                                           In_Use_Case{"file-systems-ext4-only", "ZFS", false},
                                           In_Use_Case{"file-systems-ext4-only", "EXT4", true}));

TEST(File_Systems, missing_table_gives_an_empty_list)
{
   Root_Scope root(home_dir() + "/nothing-here");
   // A null pointer is Eina's empty list, so callers can loop over it or free it without a check.
   EXPECT_EQ(file_systems_find(), nullptr);
   EXPECT_FALSE(file_system_in_use("ext4"));
   file_system_info_free(nullptr);
}

// This machine: the root file system agrees with statvfs (as df shows it).
TEST(File_Systems_Real, root_agrees_with_statvfs)
{
   Eina_List *list = file_systems_find();
   File_System_Info *root_fs = nullptr;
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   {
      auto *fs = static_cast<File_System_Info *>(data);
      if (!strcmp(fs->mount, "/")) root_fs = fs;  // the last one mounted on / is visible
   }
   ASSERT_NE(root_fs, nullptr);
   struct statvfs vfs;
   struct statfs sfs;
   ASSERT_EQ(statvfs("/", &vfs), 0);
   ASSERT_EQ(statfs("/", &sfs), 0);
   EXPECT_EQ(root_fs->total, uint64_t(vfs.f_blocks) * vfs.f_frsize);
   // Other processes may write between the two readings, hence the margin of 1% of the total. Used
   // is counted from f_bfree, so blocks reserved for root are not counted as used.
   EXPECT_NEAR(double(root_fs->used), double(uint64_t(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize),
               double(root_fs->total) * 0.01);
   EXPECT_EQ(root_fs->type, uint32_t(sfs.f_type));
   // Has to come before _free(), since the name belongs to the record.
   EXPECT_TRUE(file_system_in_use(root_fs->type_name));
   _free(list);
}

// This machine's mount table is kept between calls: a mount made after it was read, and its
// going, show at the next call (in a mount namespace of this test alone).
TEST(File_Systems_Real, mounts_that_come_and_go_show_at_the_next_call)
{
   std::string dir = home_dir() + "/mounts";
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
   Private_Tmpfs first(dir + "/a", "1m");
   if (!first.ok()) KVTEST_SKIP_OR_FAIL(first.error);
   // Reads a new list on every call, so each check below sees the table as it is at that moment.
   auto mounted = [&](const std::string &mount) {
      Eina_List *list = file_systems_find();
      bool found = false;
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(list, l, data)
      found = found || mount == static_cast<File_System_Info *>(data)->mount;
      _free(list);
      return found;
   };
   // This call also reads the table before /b is mounted, so the later checks prove that a kept
   // table is refreshed.
   EXPECT_TRUE(mounted(dir + "/a"));
   EXPECT_FALSE(mounted(dir + "/b"));
   ASSERT_EQ(mount("tmpfs", (dir + "/b").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m"), 0);
   EXPECT_TRUE(mounted(dir + "/b"));
   EXPECT_TRUE(file_system_in_use("tmpfs"));
   // MNT_DETACH takes the mount out of the tree at once, even if something still has it in use.
   ASSERT_EQ(umount2((dir + "/b").c_str(), MNT_DETACH), 0);
   EXPECT_FALSE(mounted(dir + "/b"));
   // The first mount must survive the refresh: only /b has gone.
   EXPECT_TRUE(mounted(dir + "/a"));
}

}  // namespace
