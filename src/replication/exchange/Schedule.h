// Who takes next and when an exchange is done: the one rule for the rounds of an exchange of two
// files on this machine and the steps of an exchange with a replica in another process.
//
// An exchange is a series of takes: in each, one file takes what the other holds and it lacks.
// Both files take, the files alternate, and the exchange is done after a take that made nothing
// of its own (no version minted while settling a clash), left nothing owed, and changed nothing
// the other file must still learn of (where the other file learns what this one holds only by
// taking again: an exchange with another process). Settling can send rows back and forth a few
// times; no exchange takes more than kMaxTakes times.
#pragma once

#include <cstdint>

namespace quorvel::replication {

class Schedule {
public:
    static constexpr int kMaxTakes = 16;

    // What one take did, as far as the schedule cares.
    struct Take {
        int64_t minted = 0;           // versions the taking file made while settling
        bool owes = false;            // the taking file owes the other conflict records
        bool otherMustLearn = false;  // the other file must take again to learn what changed
    };

    // Records a take; whether another is needed.
    bool Again(const Take& take) {
        ++taken_;
        if (taken_ >= kMaxTakes) return false;
        if (taken_ < 2) return true;  // each file takes at least once
        return take.minted != 0 || take.owes || take.otherMustLearn;
    }

    int taken() const { return taken_; }

private:
    int taken_ = 0;
};

}  // namespace quorvel::replication
