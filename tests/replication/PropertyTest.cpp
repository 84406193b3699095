// Seeded random histories: plain SQLite clients write to 3-5 replicas while random pairs
// exchange; after exchanges until nothing moves, every replica is identical, every surviving
// value comes from a real write, and every write that vanished was either overwritten where it
// stood or is kept as a conflict loser. QUORVEL_PROPERTY_SEEDS sets how many seeds run.
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "TestUtil.h"

namespace quorvel::replication::test {
namespace {

// Drives random writes and exchanges over several replicas, then accounts for every value written.
// Each insert or update carries a unique tag, and History remembers where the tag was written and
// which tags a later local write replaced. Run builds the replicas, mixes writes with exchanges
// and finishes with passes around the ring until they are quiet. Check relies on that state: it
// compares the dumps, traces each surviving tag back to its write, and looks for the remaining
// tags among the overwritten ones and the conflict losers.
struct Written {
    std::string table;
    std::string key;
};

class History {
public:
    // The seed also sets the replica count: seeds 1, 2 and 3 give 4, 5 and 3 replicas.
    explicit History(unsigned seed) : rng_(seed), replicas_(3 + seed % 3) {}

    void Run() {
        std::string first = dir_.File("r0.db");
        {
            Client c(first);
            c.Exec(
                "CREATE TABLE t(k TEXT PRIMARY KEY, tag TEXT NOT NULL, v);"
                "CREATE TABLE w(a INT, b TEXT, tag TEXT NOT NULL, v, PRIMARY KEY(a, b)) "
                "WITHOUT ROWID;");
        }
        MustInit(first);
        paths_.push_back(first);
        for (int r = 1; r < replicas_; ++r) {
            paths_.push_back(dir_.File("r" + std::to_string(r) + ".db"));
            MustClone(first, paths_.back());
        }
        for (int step = 0; step < 40; ++step) {
            if (Pick(3) == 0) {
                int x = Pick(replicas_), y = Pick(replicas_ - 1);
                // Skipping over x yields two different replicas without redrawing: with x = 1,
                // draws 0, 1 and 2 become 0, 2 and 3.
                if (y >= x) ++y;
                MustSync(paths_[x], paths_[y]);
            } else {
                WriteSome(Pick(replicas_));
            }
        }
        // Exchange around the ring until a whole pass carries nothing.
        for (int pass = 0; pass < 12; ++pass) {
            int64_t moved = 0;
            for (int r = 0; r < replicas_; ++r) {
                ExchangeStats s = MustSync(paths_[r], paths_[(r + 1) % replicas_]);
                moved += s.rows_to_source + s.rows_to_target;
            }
            // The first pass never ends the loop, so at least two are made; the twelfth must carry
            // nothing or the assertion below fails.
            if (moved == 0 && pass > 0) break;
            ASSERT_LT(pass, 11) << "exchanges never went quiet";
        }
    }

    void Check() {
        std::string dump = Dump(paths_[0]);
        for (const std::string& p : paths_) ASSERT_EQ(Dump(p), dump) << p;

        std::string losers;
        // Records are gathered from every replica, so a lost write counts as kept wherever its
        // conflict was recorded.
        for (const std::string& p : paths_) {
            std::vector<ConflictRecord> list;
            ASSERT_TRUE(ListConflicts(p, &list).ok());
            for (const ConflictRecord& c : list) losers += c.loser + "\n";
        }
        Client c(paths_[0]);
        std::set<std::string> surviving;
        for (const char* q :
             {"SELECT 't', k, tag FROM t", "SELECT 'w', a || '/' || b, tag FROM w"}) {
            for (const std::string& row : c.Rows(q)) {
                // Each column comes with a two-character type prefix. In "t:t|t:k3|t:r0-7" the
                // bars are at 3 and 8, which gives table "t", key "k3" and tag "r0-7".
                size_t p1 = row.find('|'), p2 = row.rfind('|');
                std::string table = row.substr(2, p1 - 2);
                std::string key = row.substr(p1 + 3, p2 - p1 - 3);
                std::string tag = row.substr(p2 + 3);
                auto it = writes_.find(tag);
                ASSERT_NE(it, writes_.end()) << "value nobody wrote: " << row;
                EXPECT_EQ(it->second.table, table) << row;
                EXPECT_EQ(it->second.key, key) << row;
                surviving.insert(tag);
            }
        }
        for (auto& [tag, w] : writes_) {
            if (surviving.count(tag) || overwritten_.count(tag)) continue;
            // The closing quote belongs to the search, so tag r0-1 is not found inside r0-12.
            EXPECT_NE(losers.find("tag='" + tag + "'"), std::string::npos)
                << "write " << tag << " to " << w.table << " " << w.key << " vanished";
        }
    }

private:
    // Returns 0 to n - 1, so n must be positive.
    int Pick(int n) { return static_cast<int>(rng_() % n); }

    std::string RandomValue() {
        switch (Pick(5)) {
            case 0:
                return std::to_string(static_cast<int>(rng_() % 1000) - 500);
            case 1:
                return std::to_string(Pick(1000)) + ".5";
            case 2:
                return "'" + std::to_string(Pick(1000)) + "'";
            case 3:
                // The digit count is doubled because a blob literal needs whole bytes: a draw of 2
                // gives six digits, such as x'cccccc'.
                return "x'" + std::string(2 * (1 + Pick(4)), 'a' + Pick(6)) + "'";
            default:
                return "NULL";
        }
    }

    // What the client sees at key before it writes: that version is overwritten in place.
    void NoteOverwrite(Client& c, const std::string& where) {
        std::string tag = c.One("SELECT tag FROM " + where);
        if (!tag.empty()) overwritten_.insert(tag.substr(2));
    }

    void WriteSome(int r) {
        Client c(paths_[r]);
        // NoteOverwrite reads through this same connection, so it also sees tags written earlier
        // in the still open transaction.
        c.Exec("BEGIN");
        for (int n = 1 + Pick(3); n > 0; --n) {
            // The counter is shared by all replicas and never reset, which keeps tags unique for
            // the whole history.
            std::string tag = "r" + std::to_string(r) + "-" + std::to_string(++counter_);
            bool wide = Pick(2) == 0;
            std::string key, where, table;
            if (wide) {
                // Only six keys exist here and eight in t, so replicas often write the same row.
                int a = Pick(3);
                std::string b(1, 'p' + Pick(2));
                table = "w";
                key = std::to_string(a) + "/" + b;
                where = "w WHERE a = " + std::to_string(a) + " AND b = '" + b + "'";
            } else {
                table = "t";
                key = "k" + std::to_string(Pick(8));
                where = "t WHERE k = '" + key + "'";
            }
            // Has to run before the delete or write, which removes the old tag from the row.
            NoteOverwrite(c, where);
            if (Pick(4) == 0) {
                c.Exec("DELETE FROM " + where);
                // A delete adds nothing to writes_; the tag it removed is already noted as
                // overwritten.
                continue;
            }
            writes_[tag] = {table, key};
            if (wide) {
                size_t slash = key.find('/');
                c.Exec("INSERT OR REPLACE INTO w VALUES (" + key.substr(0, slash) + ", '" +
                       key.substr(slash + 1) + "', '" + tag + "', " + RandomValue() + ")");
            } else if (Pick(2) == 0) {
                // The upsert updates an existing row in place, whereas the REPLACE below deletes
                // it and inserts a new one.
                c.Exec("INSERT INTO t VALUES ('" + key + "', '" + tag + "', " + RandomValue() +
                       ") ON CONFLICT(k) DO UPDATE SET tag = excluded.tag, v = excluded.v");
            } else {
                c.Exec("INSERT OR REPLACE INTO t VALUES ('" + key + "', '" + tag + "', " +
                       RandomValue() + ")");
            }
        }
        c.Exec("COMMIT");
    }

    std::mt19937 rng_;
    int replicas_;
    TempDir dir_;
    std::vector<std::string> paths_;
    std::map<std::string, Written> writes_;
    std::set<std::string> overwritten_;
    int counter_ = 0;
};

int Seeds() {
    const char* env = std::getenv("QUORVEL_PROPERTY_SEEDS");
    int n = env ? std::atoi(env) : 0;
    // An unset, non-numeric, zero or negative setting falls back to 12 seeds.
    return n > 0 ? n : 12;
}

TEST(ReplicaPropertyTest, RandomHistoriesConvergeWithNothingInventedOrSilentlyLost) {
    for (int seed = 1; seed <= Seeds(); ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        History h(seed);
        h.Run();
        // A failed ASSERT leaves only Run itself, so without this test Check would go on with
        // unsettled replicas.
        if (HasFatalFailure()) return;
        h.Check();
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace quorvel::replication::test
