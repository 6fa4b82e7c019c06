// The shuffled order's draws and the margin's boundary, inside the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cli/run_files.h"
#include "net/arrays.h"
#include "net/margin.h"
#include "net/pattern_order.h"

using namespace bpnet::detail;

TEST(ShuffledOrder, TheDocumentedDrawsOnEveryPlatform) {
  // Worked out from the description of the generator and the shuffle, by
  // an implementation of its own; every platform must give these.
  struct Case {
    uint32_t seed;
    int q;
    std::vector<int> order;
  };
  const Case cases[] = {
      {1, 0, {9, 7, 4, 0, 3, 8, 2, 5, 1, 6}},
      {1, 1, {1, 6, 3, 2, 4, 5, 9, 8, 0, 7}},
      {4294967295u, 2147483647, {4, 0, 7, 3, 5, 2, 6, 1, 9, 8}},
      {0, 0, {2, 3, 1, 4, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int> order(c.order.size(), -1);
    ShuffledOrder(c.seed, c.q, order.data(), static_cast<int>(order.size()));
    EXPECT_EQ(order, c.order) << "seed " << c.seed << ", iteration " << c.q;
  }
  int one = -1;
  ShuffledOrder(5, 9, &one, 1);
  EXPECT_EQ(one, 0);
}

TEST(OutputsWithinMargin, AnOutputExactlyTheMarginAwayIsNotWithin) {
  Network net;
  NetworkAllocate(net, 2, 1, 1, 2);
  net.target[0][0] = 1.0f, net.out2[0][0] = 0.5f;   // 0.5 away
  net.target[0][1] = 0.0f, net.out2[0][1] = 0.25f;  // 0.25 away, below the target
  net.target[1][0] = 0.0f, net.out2[1][0] = 0.0f;
  net.target[1][1] = 1.0f, net.out2[1][1] = 0.75f;
  EXPECT_FALSE(OutputsWithinMargin(net, 0.5f));
  EXPECT_TRUE(OutputsWithinMargin(net, std::nextafter(0.5f, 1.0f)));
  // Patterns beyond those in use don't count.
  net.nPatterns = 1;
  net.out2[1][0] = 1.0f;
  EXPECT_TRUE(OutputsWithinMargin(net, 0.51f));
  NetworkFree(net);
}
