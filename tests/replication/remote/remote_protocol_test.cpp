// The replica protocol in one process: a connection lost at every frame of an exchange leaves
// both files consistent and the next exchange finishes the work; a peer that sends what it must
// not is refused before anything is written.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ChannelPair.h"
#include "ConcurrentPair.h"
#include "TestUtil.h"
#include "replication/remote/Records.h"
#include "replication/remote/Transfer.h"

namespace quorvel::replication::test {
namespace {

// What both ends of a faulty connection share: the frames left before it is lost, and how many
// frames of the work went through (sent, or received as sent). The near side's goodbye comes
// after the work is done and does not count.
struct Budget {
    std::atomic<int> left;
    std::atomic<int> moved{0};
};

// A channel that loses its connection once a budget of frames (shared by both ends) is spent,
// and may rewrite the frames it sends.
class FaultyChannel : public Channel {
public:
    FaultyChannel(std::unique_ptr<QueueChannel> inner, std::shared_ptr<Budget> budget,
                  std::function<void(Frame&)> tamper = {})
        : inner_(std::move(inner)), budget_(std::move(budget)), tamper_(std::move(tamper)) {}
    Status Send(const Frame& frame) override {
        if (!Spend()) return Lost();
        Frame f = frame;
        if (tamper_) tamper_(f);
        return Moved(inner_->Send(f), f);
    }
    Status Flush() override { return inner_->Flush(); }
    Status Receive(Frame* frame) override {
        if (!Spend()) return Lost();
        return Moved(inner_->Receive(frame), *frame);
    }
    Status Close() override { return inner_->Close(); }

private:
    bool Spend() { return budget_->left.fetch_sub(1) > 0; }
    Status Moved(Status st, const Frame& f) {
        if (st.ok() && f.type != kBye) ++budget_->moved;
        return st;
    }
    Status Lost() {
        inner_->Close();
        return Status::Error("the connection was lost");
    }
    std::unique_ptr<QueueChannel> inner_;
    std::shared_ptr<Budget> budget_;
    std::function<void(Frame&)> tamper_;
};

// One exchange of local (the source) with far through faulty channels. *moved gets how many
// frames went through, sent or received, at both ends.
Status FaultyExchange(const std::string& local, const std::string& far, int budget,
                      std::function<void(Frame&)> farTamper = {},
                      std::function<void(Frame&)> nearTamper = {}, int* moved = nullptr) {
    auto [n, f] = MakeChannelPair();
    auto shared = std::make_shared<Budget>();
    shared->left = budget;
    FaultyChannel near(std::move(n), shared, std::move(nearTamper)),
        farCh(std::move(f), shared, std::move(farTamper));
    std::thread server([&] {
        (void)Serve(far, farCh);
        farCh.Close();
    });
    Status st = ExchangeOverChannel(local, "far", near, true, {}, nullptr);
    near.Close();
    server.join();
    if (moved) *moved = shared->moved;
    return st;
}

// The conflict records of the file, sorted, each with its table, key, both rows and the
// loser's version: all but the origin of the winning version and the wording of the reason.
std::vector<std::string> SettledRecords(const std::string& path) {
    Client c(path);
    std::vector<std::string> out = c.Rows(
        "SELECT tbl, cols, pk, winner, winner_ver, loser, loser_origin, loser_ver FROM "
        "_quorvel_conflicts");
    std::sort(out.begin(), out.end());
    return out;
}

// What a file holds for the user: its rows and its conflict records but for clock readings.
std::pair<std::string, std::vector<std::string>> StateOf(const std::string& path) {
    return {Dump(path), ConflictsOfRun(path)};
}

// A channel that counts the near side's turns: each time it waits for the peer after having
// sent something, the conversation takes one round trip.
class TurnCountingChannel : public Channel {
public:
    explicit TurnCountingChannel(std::unique_ptr<QueueChannel> inner) : inner_(std::move(inner)) {}
    Status Send(const Frame& frame) override {
        sentSinceReceive_ = true;
        return inner_->Send(frame);
    }
    Status Flush() override { return inner_->Flush(); }
    Status Receive(Frame* frame) override {
        if (sentSinceReceive_) ++turns;
        sentSinceReceive_ = false;
        return inner_->Receive(frame);
    }
    Status Close() override { return inner_->Close(); }
    int turns = 0;

private:
    std::unique_ptr<QueueChannel> inner_;
    bool sentSinceReceive_ = false;
};

class RemoteProtocolTest : public ::testing::Test {
protected:
    void MakePair(const std::string& mode) { MakeConcurrentPair(dir_, mode); }
    void Copy(const std::string& a, const std::string& b) { CopyConcurrentPair(dir_, a, b); }
    TempDir dir_;
};

TEST_F(RemoteProtocolTest, AConnectionLostAtAnyFrameLeavesBothFilesConsistentAndIsCompletedLater) {
    for (const char* mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(MakePair(mode));
        const std::string ra = dir_.File("ra.db"), rb = dir_.File("rb.db");
        Copy(ra, rb);
        const auto beforeA = StateOf(ra), beforeB = StateOf(rb);
        int clean = 0;
        ASSERT_TRUE(FaultyExchange(ra, rb, 1 << 30, {}, {}, &clean).ok());
        const std::string rows = Dump(ra);
        ASSERT_EQ(Dump(rb), rows);
        const std::vector<std::string> records = ConflictsOfRun(ra);
        ASSERT_FALSE(records.empty());
        ASSERT_EQ(ConflictRecords(rb), ConflictRecords(ra));
        const std::pair after{rows, records};
        // A local exchange of the same pair, either way round, ends with the same rows and the
        // same records of what was settled; the file that settles a clash mints the version that
        // undoes it and words the reason from its side, so only one way round gives the records
        // whole as the remote exchange did.
        int wholeAlike = 0;
        for (bool swapped : {false, true}) {
            const std::string la = dir_.File("la.db"), lb = dir_.File("lb.db");
            Copy(la, lb);
            ASSERT_TRUE((swapped ? Exchange(lb, la, nullptr) : Exchange(la, lb, nullptr)).ok());
            EXPECT_EQ(Dump(la), rows);
            EXPECT_EQ(Dump(lb), rows);
            EXPECT_EQ(ConflictRecords(la), ConflictRecords(lb));
            EXPECT_EQ(SettledRecords(la), SettledRecords(ra)) << "swapped " << swapped;
            if (ConflictsOfRun(la) == records) ++wholeAlike;
        }
        EXPECT_GE(wholeAlike, 1) << "no local exchange of the pair records what the remote one did";
        int lostAt = -1, movedWhenDone = 0;
        for (int budget = 0;; ++budget) {
            const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
            Copy(a, b);
            int moved = 0;
            const bool done = FaultyExchange(a, b, budget, {}, {}, &moved).ok();
            if (done) movedWhenDone = moved;
            for (const std::string& p : {a, b}) {
                Client c(p);
                EXPECT_EQ(c.One("PRAGMA integrity_check"), "t:ok") << budget;
            }
            // Before any repair: each file as it was, or as the whole exchange leaves it; and an
            // exchange that reports success has left both as it does.
            EXPECT_TRUE(StateOf(a) == beforeA || StateOf(a) == after)
                << "the exchange lost at frame " << budget << " left a half-way:\n"
                << Dump(a);
            EXPECT_TRUE(StateOf(b) == beforeB || StateOf(b) == after)
                << "the exchange lost at frame " << budget << " left b half-way:\n"
                << Dump(b);
            if (done) {
                EXPECT_EQ(StateOf(a), after) << "reported success at frame " << budget;
                EXPECT_EQ(StateOf(b), after) << "reported success at frame " << budget;
            }
            Status st = ExchangeInProcess(a, b, true, nullptr);
            ASSERT_TRUE(st.ok()) << "after losing the connection at frame " << budget << ": "
                                 << st.message();
            EXPECT_EQ(Dump(a), rows) << budget;
            EXPECT_EQ(Dump(b), rows) << budget;
            EXPECT_EQ(ConflictsOfRun(a), records) << budget;
            EXPECT_EQ(ConflictsOfRun(b), records) << budget;
            if (done) break;
            lostAt = budget;
        }
        // Every frame of a whole exchange was a place to lose it: the first budget that lets it
        // succeed is the number of frames that run moved, which is the clean run's (a machine
        // under heavy load may let a run move one frame more, which that run then needed too).
        EXPECT_GT(clean, 20);
        EXPECT_EQ(lostAt, movedWhenDone - 1);
        EXPECT_LE(std::abs(movedWhenDone - clean), 1) << "clean run: " << clean;
        RecordProperty(std::string("frames_") + mode, lostAt + 1);
    }
}

TEST_F(RemoteProtocolTest, WhatAPeerMustNotSendIsRefusedBeforeAnythingIsWritten) {
    MakePair("delete");
    struct Case {
        const char* what;
        std::function<void(Frame&)> tamper;
        const char* says;
    } cases[] = {
        {"another protocol version",
         [](Frame& f) {
             if (f.type == kHello) f.payload = PayloadWriter().Varint(7).Take();
         },
         "protocol version 7"},
        {"a version it did not announce",
         [](Frame& f) {
             PayloadReader r(f.payload);
             Row row;
             if (f.type != kRow || !r.Row(&row, 64) || row.size() < 8 || row[0].type != 1 ||
                 row[1].type != 1 || row[1].i < 1000)
                 return;
             row[0].i += 1000000;  // a changes row: ver, origin (a random id), del, t, ...
             f.payload = PayloadWriter().Row(row).Take();
         },
         "did not announce"},
        {"a table that does not exist",
         [](Frame& f) {
             PayloadReader r(f.payload);
             std::string kind, table;
             if (f.type != kBlock || !r.Bytes(&kind) || kind != "changes") return;
             PayloadWriter w;
             w.Bytes(kind).Bytes("nosuch").Varint(0);
             f.payload = w.Take();
         },
         "nosuch"},
        {"a column a table does not have",
         [](Frame& f) {
             PayloadReader r(f.payload);
             std::string kind, table;
             if (f.type != kBlock || !r.Bytes(&kind) || kind != "store" || !r.Bytes(&table) ||
                 table != "_quorvel_vector")
                 return;
             PayloadWriter w;
             w.Bytes(kind).Bytes(table).Varint(2).Bytes("origin").Bytes("evil");
             f.payload = w.Take();
         },
         "column evil"},
        {"garbage",
         [](Frame& f) {
             if (f.type == kEnd) f = Frame{99, "\x01\x02"};
         },
         "type 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
        Copy(a, b);
        const std::string before = ReadBytes(a);
        Status st = FaultyExchange(a, b, 1 << 30, c.tamper);
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(c.says), std::string::npos) << st.message();
        EXPECT_EQ(ReadBytes(a), before) << "the local file was written";
    }
}

// A plain clash of two changes, with either file near: whichever side keeps the loser, both
// files end with the one record.
TEST_F(RemoteProtocolTest, AConcurrentChangeIsRecordedInBothFilesWhicheverSideKeepsTheLoser) {
    const std::string a0 = dir_.File("clash_a0.db"), b0 = dir_.File("clash_b0.db");
    for (const std::string& p : {a0, b0}) std::filesystem::remove(p);
    Client(a0).Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'o')");
    InitReport r;
    ASSERT_TRUE(Init(a0, &r).ok());
    ASSERT_TRUE(Clone(a0, b0, nullptr).ok());
    Client(a0).Exec("UPDATE t SET v = 'a' WHERE k = 1");
    Client(b0).Exec("UPDATE t SET v = 'b' WHERE k = 1");
    for (bool aNear : {true, false}) {
        SCOPED_TRACE(aNear ? "a near" : "b near");
        const std::string a = dir_.File("clash_a.db"), b = dir_.File("clash_b.db");
        for (auto [from, to] : {std::pair{a0, a}, std::pair{b0, b}}) {
            std::filesystem::remove(to);
            std::filesystem::copy_file(from, to);
        }
        ASSERT_TRUE((aNear ? FaultyExchange(a, b, 1 << 30) : FaultyExchange(b, a, 1 << 30)).ok());
        EXPECT_EQ(Dump(a), Dump(b));
        EXPECT_EQ(ConflictCount(a), 1) << ConflictRows(a);
        EXPECT_EQ(ConflictRecords(a), ConflictRecords(b));
    }
}

// A version the receiver said it holds is refused, down to the last one it holds: a peer that
// sends it again would undo what came after.
TEST_F(RemoteProtocolTest, AVersionTheReceiverHoldsIsRefusedBeforeAnythingIsWritten) {
    const std::string a = dir_.File("held_a.db"), b = dir_.File("held_b.db");
    for (const std::string& p : {a, b}) std::filesystem::remove(p);
    Client(a).Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    InitReport r;
    ASSERT_TRUE(Init(a, &r).ok());
    ASSERT_TRUE(Clone(a, b, nullptr).ok());
    Client(b).Exec("INSERT INTO t VALUES (1, 'first')");
    ASSERT_TRUE(ExchangeInProcess(a, b, true, nullptr).ok());
    Client(b).Exec("INSERT INTO t VALUES (2, 'second')");
    const std::string farId = Client(b).One("SELECT v FROM _quorvel_meta WHERE k = 'replica'");
    // What a holds of b's changes: the version of b's first row.
    const std::string held =
        Client(a).One("SELECT ver FROM _quorvel_vector WHERE origin = " + farId.substr(2));
    ASSERT_FALSE(held.empty());
    const int64_t heldVer = std::stoll(held.substr(2)), farOrigin = std::stoll(farId.substr(2));
    bool sent = false;
    const auto resend = [&](Frame& f) {
        PayloadReader rd(f.payload);
        Row row;
        if (f.type != kRow || !rd.Row(&row, 64) || row.size() < 8 || row[0].type != 1 ||
            row[1].type != 1 || row[1].i != farOrigin || row[0].i <= heldVer)
            return;
        row[0].i = heldVer;  // a changes row: ver, origin, del, t, ...
        f.payload = PayloadWriter().Row(row).Take();
        sent = true;
    };
    const std::string before = ReadBytes(a);
    Status st = FaultyExchange(a, b, 1 << 30, resend);
    ASSERT_TRUE(sent) << "the far side sent no change of its own";
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("that was not asked for"), std::string::npos) << st.message();
    EXPECT_EQ(ReadBytes(a), before) << "the local file was written";
}

// Changes made on one side only, in a set of two whose clock rows are all collected: what a local
// exchange may carry without writing clock rows must reach the other process all the same.
TEST_F(RemoteProtocolTest, ChangesOfOneSideOfASetOfTwoTravelEitherWay) {
    for (bool localChanges : {true, false}) {
        SCOPED_TRACE(localChanges ? "the near side changed" : "the far side changed");
        const std::string a = dir_.File("one_a.db"), b = dir_.File("one_b.db");
        for (const std::string& p : {a, b}) std::filesystem::remove(p);
        Client(a).Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
        InitReport r;
        ASSERT_TRUE(Init(a, &r).ok());
        ASSERT_TRUE(Clone(a, b, nullptr).ok());
        Client(localChanges ? a : b)
            .Exec(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO t SELECT i, 'v' || i FROM n");
        for (int round = 0; round < 2; ++round) {
            ExchangeStats s;
            ASSERT_TRUE(ExchangeInProcess(a, b, true, &s).ok());
            EXPECT_EQ(Dump(a), Dump(b));
        }
        Client c(b);
        EXPECT_EQ(c.One("SELECT count(*) FROM t"), "i:300");
    }
}

TEST_F(RemoteProtocolTest, TheExchangeFailsWhenASettledRowDiffersBetweenTheFiles) {
    MakePair("delete");
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    Copy(a, b);
    // The near side reports one of the rows it settled other than its file holds it.
    bool changed = false;
    Status st = FaultyExchange(a, b, 1 << 30, {}, [&changed](Frame& f) {
        SettledRow row;
        if (changed || !DecodeSettledRow(f, &row)) return;
        // A row where the file has none, or another value where it has one.
        if (!row.present) row.row = row.key;
        row.present = true;
        row.row.back() = Value{SQLITE_TEXT, 0, 0, "not what the file holds"};
        f = EncodeSettledRow(row);
        changed = true;
    });
    ASSERT_TRUE(changed) << "the near side settled nothing";
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.message().find("the exchange left far and the near side different in table "),
              std::string::npos)
        << st.message();
    // Both files are consistent, and a clean exchange finds them in step.
    ExchangeStats s;
    ASSERT_TRUE(ExchangeInProcess(a, b, true, &s).ok());
    EXPECT_EQ(Dump(a), Dump(b));
}

// The greeting and the first request travel together: an exchange that finds nothing to carry
// waits on the far side once, whichever journal mode the files use.
TEST_F(RemoteProtocolTest, AnExchangeWithNothingToCarryTakesOneRoundTrip) {
    for (const char* mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        MakePair(mode);
        const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
        Copy(a, b);
        ASSERT_TRUE(ExchangeInProcess(a, b, true, nullptr).ok());
        auto [n, f] = MakeChannelPair();
        TurnCountingChannel near(std::move(n));
        std::thread server([&, ch = f.get()] {
            (void)Serve(b, *ch);
            ch->Close();
        });
        ExchangeStats stats;
        Status st = ExchangeOverChannel(a, "far", near, true, {}, &stats);
        near.Close();
        server.join();
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(stats.rows_to_source + stats.rows_to_target, 0);
        EXPECT_EQ(near.turns, 1);
    }
}

// A near side asks for the resolved conflicts with its status request; a far side of an older
// version does not send them, and its status still reads, with the count marked unknown. An
// older near side, which does not ask, gets the status in the form it reads.
TEST(RemoteMessagesTest, TheStatusCarriesTheResolvedConflictsToANearSideThatAsks) {
    ReplicaStatus s;
    s.set_id = "set";
    s.replica_id = "0123456789abcdef";
    s.journal_mode = "wal";
    s.tables = {{"t", 3}};
    s.peers = {{"fedcba9876543210", 2}};
    s.unexchanged_local_changes = 1;
    s.conflicts = 4;
    s.resolved_conflicts = 2;
    ReplicaStatus got;
    ASSERT_TRUE(DecodeStatus(EncodeStatus(s, true), &got));
    EXPECT_EQ(got.conflicts, 4);
    EXPECT_EQ(got.resolved_conflicts, 2);
    EXPECT_EQ(got.peers.size(), 1u);
    const Frame older = EncodeStatus(s, false);
    ASSERT_TRUE(DecodeStatus(older, &got));
    EXPECT_EQ(got.conflicts, 4);
    EXPECT_EQ(got.resolved_conflicts, -1);
    EXPECT_EQ(got.unexchanged_local_changes, 1);
    Frame longer = EncodeStatus(s, true);
    longer.payload += '\x01';
    EXPECT_FALSE(DecodeStatus(longer, &got));
}

TEST(RemoteMessagesTest, TheFarSideNamesItsFileAsTheNearSideDoes) {
    struct Case {
        const char* message;
        const char* path;
        const char* says;
    } cases[] = {
        {"/home/u/a: not a replica (run init or clone first)", "/home/u/a",
         "h:~/a: not a replica (run init or clone first)"},
        {"/home/u/a and the near side belong to different replica sets", "/home/u/a",
         "h:~/a and the near side belong to different replica sets"},
        {"table t is replicated in /home/u/a but not in x", "/home/u/a",
         "table t is replicated in h:~/a but not in x"},
        {"/home/u/a-journal: disk full", "/home/u/a", "/home/u/a-journal: disk full"},
        {"the file (/home/u/a) is read-only", "/home/u/a", "the file (h:~/a) is read-only"},
    };
    for (const Case& c : cases) {
        std::string m = Renamed(c.message, c.path, "h:~/a");
        EXPECT_NE(m.find(c.says), std::string::npos) << m;
    }
}

}  // namespace
}  // namespace quorvel::replication::test
