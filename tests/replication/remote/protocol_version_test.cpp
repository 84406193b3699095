// Two replica processes agree on the protocol version they speak: the highest both know. A pair
// of this program and one of the first version (played here by offering only that version)
// exchanges as before; a pair with no version in common is refused with one line. From the
// second version on, a failure of the far side arrives as data: its code, its words with the
// near side's name for the far file, and what it changed.
#include <filesystem>
#include <thread>

#include "ChannelPair.h"
#include "ConcurrentPair.h"
#include "TestUtil.h"
#include "replication/remote/Protocol.h"

namespace quorvel::replication::test {
namespace {

// A channel that notes the version a far side's greeting agrees to and counts the waiting frames
// it sends; with chatty, it sends a waiting frame before every frame after the greeting.
class HelloTap : public Channel {
public:
    explicit HelloTap(std::unique_ptr<QueueChannel> inner, bool chatty = false)
        : inner_(std::move(inner)), chatty_(chatty) {}
    Status Send(const Frame& frame) override {
        ProtocolVersions spoken;
        if (frame.type == kWaiting) ++waitingFrames;
        if (chatty_ && agreed != 0) {
            Status st = inner_->Send(Frame{kWaiting, {}});
            if (!st) return st;
        }
        if (frame.type == kHello && agreed == 0) DecodeFarHello(frame, &agreed, &spoken);
        return inner_->Send(frame);
    }
    Status Flush() override { return inner_->Flush(); }
    Status Receive(Frame* frame) override { return inner_->Receive(frame); }
    Status Close() override { return inner_->Close(); }
    uint64_t agreed = 0;
    int waitingFrames = 0;

private:
    std::unique_ptr<QueueChannel> inner_;
    bool chatty_;
};

// An exchange of local with far, the near side offering nearOffers and the far side farOffers.
// *agreed: the version the far side answered with (0: none).
// *waitingFrames: how many kWaiting frames the far side sent; chatty: it sends one before each
// frame.
Status ExchangeSpeaking(const std::string& local, const std::string& far,
                        const ProtocolVersions& nearOffers, const ProtocolVersions& farOffers,
                        uint64_t* agreed, int* waitingFrames = nullptr, bool chatty = false) {
    auto [n, f] = MakeChannelPair();
    HelloTap farCh(std::move(f), chatty);
    std::thread server([&] {
        OfferProtocolVersions offer(farOffers);
        (void)Serve(far, farCh);
        farCh.Close();
    });
    Status st;
    {
        OfferProtocolVersions offer(nearOffers);
        st = ExchangeOverChannel(local, "far", *n, true, {}, nullptr);
    }
    n->Close();
    server.join();
    *agreed = farCh.agreed;
    if (waitingFrames) *waitingFrames = farCh.waitingFrames;
    return st;
}

class ProtocolVersionTest : public ::testing::Test {
protected:
    void SetUp() override { MakeConcurrentPair(dir_, "delete"); }
    void Copy(const std::string& a, const std::string& b) { CopyConcurrentPair(dir_, a, b); }
    TempDir dir_;
};

TEST_F(ProtocolVersionTest, EachPairSpeaksTheHighestVersionBothKnowOrIsRefusedInOneLine) {
    struct Case {
        const char* what;
        ProtocolVersions near, far;
        uint64_t agreed;      // 0: refused
        const char* refusal;  // the whole message of a refusal
    } cases[] = {
        {"both of this release", {1, 2}, {1, 2}, 2, ""},
        {"an older far side", {1, 2}, {1}, 1, ""},
        {"an older near side", {1}, {1, 2}, 1, ""},
        {"a newer near side", {2, 3}, {1, 2}, 2, ""},
        {"a near side past the far one",
         {2},
         {1},
         0,
         "this replica tool speaks protocol version 1, the near side 2; install the same version "
         "of Quorvel on both machines"},
        {"a far side past the near one",
         {1},
         {2},
         0,
         "this replica tool speaks protocol version 2, the near side 1; install the same version "
         "of Quorvel on both machines"},
        {"a far side of later versions only",
         {1, 2},
         {3, 4},
         0,
         "this replica tool speaks protocol version 3 and 4, the near side 1 and 2; install the "
         "same version of Quorvel on both machines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
        Copy(a, b);
        const std::string beforeA = ReadBytes(a), beforeB = ReadBytes(b);
        uint64_t agreed = 0;
        Status st = ExchangeSpeaking(a, b, c.near, c.far, &agreed);
        if (c.agreed != 0) {
            ASSERT_TRUE(st.ok()) << st.message();
            EXPECT_EQ(agreed, c.agreed);
            EXPECT_EQ(Dump(a), Dump(b));
            EXPECT_NE(Dump(a), "");
            EXPECT_FALSE(ReadBytes(a) == beforeA) << "nothing travelled";
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.message(), c.refusal);
            EXPECT_EQ(st.message().find('\n'), std::string::npos);
            EXPECT_TRUE(ReadBytes(a) == beforeA);
            EXPECT_TRUE(ReadBytes(b) == beforeB);
        }
    }
}

// The near side's refusal of a far side it shares no version with names the far side.
TEST_F(ProtocolVersionTest, ANearSideRefusesAnAnswerInAVersionItDoesNotSpeak) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    Copy(a, b);
    auto [n, f] = MakeChannelPair();
    std::thread far([ch = f.get()] {
        Frame hello;
        if (!ch->Receive(&hello).ok()) return;
        (void)ch->Send(EncodeFarHello(5, {5, 6}));
        (void)ch->Flush();
        Frame next;
        while (ch->Receive(&next).ok()) {
        }
        ch->Close();
    });
    const std::string before = ReadBytes(a);
    Status st = ExchangeOverChannel(a, "h:~/b", *n, true, {}, nullptr);
    n->Close();
    far.join();
    EXPECT_EQ(st.message(),
              "h:~/b: the replica tool there speaks protocol version 5 and 6, this one 1 and 2; "
              "install the same version of Quorvel on both machines");
    EXPECT_EQ(st.code(), StatusCode::kRefused);
    EXPECT_TRUE(ReadBytes(a) == before);
}

TEST_F(ProtocolVersionTest, AFailureOfTheFarSideReadsTheSameInEitherVersionAndCarriesItsCode) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    struct Case {
        const char* what;
        std::function<void(const std::string& b)> spoil;
        std::string message;
        StatusCode code;  // in the second version; the first has no codes
        StatusChanges changes;
    } cases[] = {
        {"not a replica",
         [](const std::string& p) {
             std::filesystem::remove(p);
             Client(p).Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)");
         },
         "far: not a replica (run init or clone first)", StatusCode::kNotReplica,
         StatusChanges::kUnstated},
        {"a table that changed",
         [](const std::string& p) { Client(p).Exec("ALTER TABLE t ADD COLUMN extra"); },
         "far: replicated table t changed its columns or keys since it was tracked; run init on "
         "every replica of the set",
         StatusCode::kRefused, StatusChanges::kUnstated},
    };
    for (const Case& c : cases) {
        for (const ProtocolVersions& far : {ProtocolVersions{1}, ProtocolVersions{1, 2}}) {
            SCOPED_TRACE(std::string(c.what) + ", version " + VersionsText(far));
            Copy(a, b);
            c.spoil(b);
            const std::string before = ReadBytes(a);
            uint64_t agreed = 0;
            Status st = ExchangeSpeaking(a, b, {1, 2}, far, &agreed);
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.message(), c.message);
            EXPECT_EQ(st.code(), far.back() == 1 ? StatusCode::kOther : c.code);
            EXPECT_EQ(st.changes(), far.back() == 1 ? StatusChanges::kUnstated : c.changes);
            EXPECT_TRUE(ReadBytes(a) == before);
        }
    }
}

// A lock the far side waited for in vain: said as data, "nothing was changed" is no part of its
// words but what it changed.
TEST_F(ProtocolVersionTest, AFarFileLockedTooLongSaysNothingWasChangedAsData) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    for (const ProtocolVersions& far : {ProtocolVersions{1}, ProtocolVersions{1, 2}}) {
        SCOPED_TRACE(VersionsText(far));
        Copy(a, b);
        Client holder(b);
        holder.Exec("BEGIN EXCLUSIVE");
        const std::string before = ReadBytes(a);
        ShortBusyTimeout timeout(std::chrono::milliseconds(50));
        uint64_t agreed = 0;
        Status st = ExchangeSpeaking(a, b, {1, 2}, far, &agreed);
        holder.Exec("ROLLBACK");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.message(), "far: locked by another connection; nothing was changed");
        if (far.back() == 2) {
            EXPECT_EQ(st.code(), StatusCode::kBusy);
            EXPECT_EQ(st.changes(), StatusChanges::kNothing);
            EXPECT_EQ(st.detail(), "far: locked by another connection");
        }
        EXPECT_TRUE(ReadBytes(a) == before);
    }
}

// A far side waiting for its file's lock longer than a while says so, from version 2 on; the
// near side takes no such frame for a reply, wherever it comes.
TEST_F(ProtocolVersionTest, AFarSideWaitingForItsLockSaysSoAndTheNearSideSkipsIt) {
    const std::string a = dir_.File("a.db"), b = dir_.File("b.db");
    {
        SCOPED_TRACE("a waiting frame before every frame");
        Copy(a, b);
        uint64_t agreed = 0;
        Status st = ExchangeSpeaking(a, b, {1, 2}, {1, 2}, &agreed, nullptr, true);
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), Dump(b));
    }
    const auto hold = kStillWaitingEvery + std::chrono::milliseconds(1500);
    for (const ProtocolVersions& far : {ProtocolVersions{1}, ProtocolVersions{1, 2}}) {
        SCOPED_TRACE("far side of version " + VersionsText(far));
        Copy(a, b);
        ShortBusyTimeout timeout(std::chrono::seconds(30));
        Client holder(b);
        holder.Exec("BEGIN EXCLUSIVE");
        std::thread release([&] {
            std::this_thread::sleep_for(hold);
            holder.Exec("ROLLBACK");
        });
        uint64_t agreed = 0;
        int waiting = 0;
        Status st = ExchangeSpeaking(a, b, {1, 2}, far, &agreed, &waiting);
        release.join();
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(Dump(a), Dump(b));
        if (far.back() == 1)
            EXPECT_EQ(waiting, 0) << "a near side of the first version knows no such frame";
        else
            EXPECT_GE(waiting, 1);
    }
}

TEST(ProtocolFramesTest, GreetingsAndFailuresReadBackAndAMalformedOneIsRefused) {
    NearHello hello{"h:~/a", {1, 2}, 1234};
    NearHello back;
    ASSERT_TRUE(DecodeNearHello(EncodeNearHello(hello), &back));
    EXPECT_EQ(back.name, "h:~/a");
    EXPECT_EQ(back.offered, (ProtocolVersions{1, 2}));
    EXPECT_EQ(back.busy_timeout_ms, 1234);
    // A near side of the first version: exactly the greeting that version sent.
    NearHello old{"h:~/a", {1}, 1234};
    EXPECT_EQ(EncodeNearHello(old).payload, PayloadWriter().Varint(1).Bytes("h:~/a").Take());
    ASSERT_TRUE(DecodeNearHello(EncodeNearHello(old), &back));
    EXPECT_EQ(back.offered, (ProtocolVersions{1}));
    EXPECT_EQ(back.busy_timeout_ms, -1);
    EXPECT_EQ(EncodeFarHello(1, {1, 2}).payload, PayloadWriter().Varint(1).Take());

    const Status failure =
        Status::Error(StatusCode::kBusy, {{"/srv/b", true}, {": locked by another connection"}})
            .NothingChanged();
    Status got;
    ASSERT_TRUE(DecodeError(EncodeError(failure, 2), &got));
    EXPECT_EQ(got.code(), StatusCode::kBusy);
    EXPECT_EQ(got.pieces(), failure.pieces());
    EXPECT_EQ(got.message(), failure.message());
    ASSERT_TRUE(DecodeError(EncodeError(failure, 1), &got));
    EXPECT_EQ(got.message(), failure.message());
    EXPECT_EQ(got.code(), StatusCode::kOther);

    const std::string whole = EncodeError(failure, 2).payload;
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        Status partial;
        // A cut inside the data never reads as a failure with other words.
        if (DecodeError(Frame{kError, whole.substr(0, cut)}, &partial))
            EXPECT_EQ(cut, 1u) << partial.message();
    }
    NearHello bad;
    EXPECT_FALSE(DecodeNearHello(
        Frame{kHello, PayloadWriter().Varint(1).Bytes("x").Varint(0).Take()}, &bad));
}

}  // namespace
}  // namespace quorvel::replication::test
