// Status: a failure's text is put together from its words and what it changed, its file names
// can be renamed without editing the words, and its code travels with it.
#include "platform/Status.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Builds Status values through the factory calls and the chained modifiers, then compares what
// each one reports. The first test runs a table of failures, many of them derived from one shared
// busy value, and checks text, code and change state together. The second applies the same
// modifiers to a success and expects them to leave no trace. The third renames a file and checks
// that the new name reaches the marked pieces and the committed list but not plain words.
TEST(StatusTest, TheMessageIsTheWordsThenWhatTheFailureChanged) {
    // Being const, busy can feed many rows: each modifier has to hand back its result, so no row
    // sees another row's additions.
    const Status busy =
        Status::InFile(StatusCode::kBusy, "/d/a.db", "locked by another connection");
    struct Case {
        const char* name;
        Status status;
        StatusCode code;
        StatusChanges changes;
        std::string message;
    } cases[] = {
        {"plain", Status::Error("it broke"), StatusCode::kOther, StatusChanges::kUnstated,
         "it broke"},
        {"system error", Status::Error("/d: Permission denied", 13), StatusCode::kIo,
         StatusChanges::kUnstated, "/d: Permission denied"},
        {"in a file", busy, StatusCode::kBusy, StatusChanges::kUnstated,
         "/d/a.db: locked by another connection"},
        {"nothing changed", busy.NothingChanged(), StatusCode::kBusy, StatusChanges::kNothing,
         "/d/a.db: locked by another connection; nothing was changed"},
        {"nothing changed twice", busy.NothingChanged().NothingChanged(), StatusCode::kBusy,
         StatusChanges::kNothing, "/d/a.db: locked by another connection; nothing was changed"},
        {"committed on one file", busy.NothingChanged().CommittedOn({"/d/b.db"}),
         StatusCode::kPartlyCommitted, StatusChanges::kCommittedOn,
         "/d/a.db: locked by another connection; /d/b.db already took part of the exchange "
         "(each file is consistent); the next exchange completes it"},
        {"committed on two files", busy.CommittedOn({"/d/a.db", "/d/b.db"}),
         StatusCode::kPartlyCommitted, StatusChanges::kCommittedOn,
         "/d/a.db: locked by another connection; /d/a.db and /d/b.db already took part of the "
         "exchange (each file is consistent); the next exchange completes it"},
        {"committed on none", busy.NothingChanged().CommittedOn({}), StatusCode::kBusy,
         StatusChanges::kNothing, "/d/a.db: locked by another connection; nothing was changed"},
        {"words after", busy.Suffixed(" (twice)"), StatusCode::kBusy, StatusChanges::kUnstated,
         "/d/a.db: locked by another connection (twice)"},
        {"another code", busy.WithCode(StatusCode::kRemote), StatusCode::kRemote,
         StatusChanges::kUnstated, "/d/a.db: locked by another connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.status.ok());
        // Naming a committed file replaces kBusy with kPartlyCommitted, while CommittedOn with an
        // empty list keeps both kBusy and an earlier kNothing.
        EXPECT_EQ(c.status.code(), c.code);
        EXPECT_EQ(c.status.changes(), c.changes);
        // Repeating NothingChanged must not repeat its clause, and CommittedOn must replace that
        // clause instead of adding a second one.
        EXPECT_EQ(c.status.message(), c.message);
    }
}

TEST(StatusTest, SuccessStaysSuccessWhateverIsSaidOfIt) {
    const Status ok = Status::Ok().NothingChanged().CommittedOn({"/a"}).WithCode(StatusCode::kBusy);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.code(), StatusCode::kOk);
    EXPECT_EQ(ok.message(), "");
    // Although NothingChanged and CommittedOn were both called, a success reports no change state.
    EXPECT_EQ(ok.changes(), StatusChanges::kUnstated);
}

TEST(StatusTest, RenamingReplacesOnlyTheMarkedFileNames) {
    // The path also stands in the words: only the marked mentions are names of the file.
    const Status st =
        Status::Error(StatusCode::kOtherSet, {{"/srv/a", true},
                                              {" and "},
                                              {"the near side", true},
                                              {" belong to different replica sets (/srv/a)"}})
            .CommittedOn({"/srv/a", "/srv/b"});
    // The path occurs three times in st: as a marked piece, inside unmarked words and in the
    // committed list.
    const Status renamed = st.Renaming("/srv/a", "h:~/a");
    EXPECT_EQ(renamed.detail(),
              "h:~/a and the near side belong to different replica sets (/srv/a)");
    EXPECT_EQ(renamed.committedOn(), (std::vector<std::string>{"h:~/a", "/srv/b"}));
    // CommittedOn had already replaced kOtherSet, and renaming must carry that newer code along.
    EXPECT_EQ(renamed.code(), StatusCode::kPartlyCommitted);
    // A name has to match whole: "/srv" is only a prefix of "/srv/a" and "/srv/b", so nothing is
    // replaced.
    EXPECT_EQ(st.Renaming("/srv", "x").message(), st.message());
}

}  // namespace
}  // namespace quorvel
