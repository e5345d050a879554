// Network interfaces: index order with holes, counters; this machine against /proc/net/dev.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <map>

#include "system_fixture.h"

using namespace kvtest;

namespace {

// Compares the interface list with a fixture whose index numbers have a gap, with a root that
// holds nothing, and with the kernel's own view. The lists are checked entry by entry, so order
// and count matter as much as the counters.
TEST(Network, interfaces_in_index_order_across_a_hole)
{
   Root_Scope root(fixture("network-index-hole"));
   Eina_List *list = network_interfaces_find();
   struct {
      const char *name;
      // 64 bits are needed: 98765432101 and 5000000000 are both above 4294967295.
      uint64_t in, out;
   } expect[] = {{"lo", 123456, 123456},
                 {"enp3s0", 98765432101, 1234567890},
                 {"wlp4s0", 5000000000, 4000000000}};
   ASSERT_EQ(eina_list_count(list), 3u);
   for (unsigned i = 0; i < 3; i++) {
      Interface_Info *n = nth<Interface_Info>(list, i);
      EXPECT_STREQ(n->name, expect[i].name);
      EXPECT_EQ(n->total_in, expect[i].in);
      EXPECT_EQ(n->total_out, expect[i].out);
      // A find fills in the running totals only; the rate is still zero.
      EXPECT_EQ(n->rate_in, 0u);
      EXPECT_EQ(n->reserved_1, 0u);
      EXPECT_EQ(n->unique_id, 0);
   }
   list_free(list);
}

TEST(Network, nothing_there_gives_an_empty_list)
{
   Root_Scope root(home_dir() + "/nothing-here");
   EXPECT_EQ(network_interfaces_find(), nullptr);
}

// This machine: the kernel's interfaces in if_nameindex order, counters as /proc/net/dev
// reports them a moment later (never less).
TEST(Network_Real, matches_the_kernel)
{
   // Taken before /proc/net/dev is read. The other way round, traffic in between could make these
   // totals the larger ones and fail the checks below.
   Eina_List *list = network_interfaces_find();
   std::map<std::string, std::pair<uint64_t, uint64_t>> dev = proc_net_dev();
   struct if_nameindex *names = if_nameindex();
   ASSERT_NE(names, nullptr);
   std::vector<std::pair<unsigned, std::string>> kernel;
   // The array ends with an entry whose index is 0. Names are copied into strings because the
   // array is freed next.
   for (struct if_nameindex *p = names; p->if_index; p++)
      kernel.emplace_back(p->if_index, p->if_name);
   if_freenameindex(names);
   // Pairs compare by their first member, so this sorts by index.
   std::sort(kernel.begin(), kernel.end());
   ASSERT_EQ(eina_list_count(list), kernel.size());
   for (unsigned i = 0; i < kernel.size(); i++) {
      Interface_Info *n = nth<Interface_Info>(list, i);
      EXPECT_EQ(n->name, kernel[i].second);
      // Looking up a missing name with [] would quietly add a pair of zeros.
      ASSERT_TRUE(dev.count(n->name)) << n->name;
      EXPECT_LE(n->total_in, dev[n->name].first);
      EXPECT_LE(n->total_out, dev[n->name].second);
   }
   list_free(list);
}

}  // namespace
