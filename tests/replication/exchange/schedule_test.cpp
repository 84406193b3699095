// The one schedule of every exchange: how many takes a series of outcomes leads to.
#include "replication/exchange/Schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::replication {
namespace {

TEST(ScheduleTest, BothFilesTakeAndTheExchangeEndsAfterATakeThatLeavesNothingToDo) {
    using Take = Schedule::Take;
    struct Case {
        const char* what;
        std::vector<Take> takes;  // the outcomes, as many as the schedule asks for
        int expected;             // takes made
    } cases[] = {
        {"nothing made: each file takes once", {{}, {}}, 2},
        {"the first take minted: the second still follows, and ends it", {{3}, {}}, 2},
        {"the second take minted: a third", {{}, {1}, {}}, 3},
        {"owed records keep it going", {{}, {0, true}, {}}, 3},
        {"the other file must learn what changed", {{}, {0, false, true}, {}}, 3},
        {"settling back and forth", {{}, {2}, {1}, {1}, {}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Schedule s;
        size_t i = 0;
        while (i < c.takes.size() && s.Again(c.takes[i])) ++i;
        EXPECT_EQ(s.taken(), c.expected);
        EXPECT_EQ(i + 1, c.takes.size()) << "the schedule asked for more or fewer takes";
    }
}

TEST(ScheduleTest, NoExchangeTakesMoreThanTheLimit) {
    Schedule s;
    while (s.Again({1, false, false})) {
    }
    EXPECT_EQ(s.taken(), Schedule::kMaxTakes);
}

}  // namespace
}  // namespace quorvel::replication
