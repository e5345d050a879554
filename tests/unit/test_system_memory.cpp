// Memory: figures of fixture trees and of this machine.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <cstring>
#include <filesystem>

#include "system_fixture.h"

using namespace kvtest;

namespace {

constexpr uint64_t KiB = 1024;

TEST(Memory, desktop_with_swap_shared_memory_and_vram)
{
   Root_Scope root(fixture("memory-desktop-swap"));
   Memory_Info m;
   memset(&m, 0xAB, sizeof(m));
   memory_info(&m);
   // Figures above 4 GiB must not wrap.
   EXPECT_EQ(m.total, 16777216 * KiB);
   EXPECT_EQ(m.used, (16777216 - 4370000) * KiB);
   EXPECT_EQ(m.cached, (6291456 + 409600) * KiB);
   EXPECT_EQ(m.buffered, 204800 * KiB);
   EXPECT_EQ(m.shared, 524288 * KiB);
   EXPECT_EQ(m.swap_total, 8388608 * KiB);
   EXPECT_EQ(m.swap_used, (8388608 - 7340032) * KiB);
   EXPECT_EQ(m.zfs_arc_used, 0u);
   // card0 only: card0-DP-1 is a connector and renderD128 a render node.
   ASSERT_EQ(m.video_count, 1u);
   EXPECT_EQ(m.video[0].total, 8573157376u);
   EXPECT_EQ(m.video[0].used, 1073741824u);
   for (int i = 1; i < KORVANTIS_VIDEO_MAX; i++) {
      EXPECT_EQ(m.video[i].total, 0u);
      EXPECT_EQ(m.video[i].used, 0u);
   }
}

// The ARC is inside the kernel's used memory: it is taken out of used, so that adding
// zfs_arc_used back (as the memory monitor does with ZFS mounted) gives the kernel's figure.
TEST(Memory, zfs_arc_without_swap)
{
   Root_Scope root(fixture("memory-zfs-no-swap"));
   Memory_Info m;
   memory_info(&m);
   EXPECT_EQ(m.total, 8388608 * KiB);
   EXPECT_EQ(m.zfs_arc_used, 2147483648u);
   EXPECT_EQ(m.used + m.zfs_arc_used, (8388608 - 3145728) * KiB);
   EXPECT_EQ(m.swap_total, 0u);
   EXPECT_EQ(m.swap_used, 0u);
   EXPECT_EQ(m.video_count, 0u);
}

// The module loaded but no data set mounted: the memory monitor adds nothing back, so the
// ARC stays inside used.
TEST(Memory, zfs_arc_without_a_mounted_data_set)
{
   std::string root_dir = fixture_copy("memory-zfs-no-swap");
   std::filesystem::remove(root_dir + "/proc/self/mountinfo");
   Root_Scope root(root_dir);
   Memory_Info m;
   memory_info(&m);
   EXPECT_EQ(m.zfs_arc_used, 2147483648u);
   EXPECT_EQ(m.used, (8388608 - 3145728) * KiB);
}

TEST(Memory, unreadable_meminfo_gives_zeros)
{
   Root_Scope root(home_dir() + "/nothing-here");
   Memory_Info m;
   memset(&m, 0xAB, sizeof(m));
   memory_info(&m);
   Memory_Info zero;
   memset(&zero, 0, sizeof(zero));
   EXPECT_EQ(memcmp(&m, &zero, sizeof(m)), 0);
   memory_info(nullptr);
}

// On this machine the figures agree with the kernel's sysinfo().
TEST(Memory_Real, agrees_with_sysinfo)
{
   Memory_Info m;
   memory_info(&m);
   struct sysinfo si;
   ASSERT_EQ(sysinfo(&si), 0);
   uint64_t unit = si.mem_unit;
   EXPECT_EQ(m.total, uint64_t(si.totalram) * unit);
   EXPECT_EQ(m.swap_total, uint64_t(si.totalswap) * unit);
   EXPECT_GT(m.used, 0u);
   EXPECT_LT(m.used, m.total);
   EXPECT_LE(m.swap_used, m.swap_total);
   // Buffers and shared memory move while we look: allow a little drift.
   double tolerance = double(m.total) * 0.02;
   EXPECT_NEAR(double(m.buffered), double(uint64_t(si.bufferram) * unit), tolerance);
   EXPECT_NEAR(double(m.shared), double(uint64_t(si.sharedram) * unit), tolerance);
   EXPECT_LE(m.video_count, uint64_t(KORVANTIS_VIDEO_MAX));
}

}  // namespace
