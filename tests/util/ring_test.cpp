#include "util/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

TEST(Ring, KeepsTheNewestWithinItsCapacity) {
    Ring<int> ring(3);
    for (int i = 1; i <= 5; ++i) ring.push(i);
    EXPECT_EQ(ring.snapshot(), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(Ring<int>(0).capacity(), 1U);

    // Once full, the slot handed out for writing in place is the oldest element's.
    int& slot = ring.push_slot();
    EXPECT_EQ(slot, 3);
    slot = 6;
    EXPECT_EQ(ring.snapshot(), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(ring.size(), 3U);
}

}  // namespace
}  // namespace tarvo
