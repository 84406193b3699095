#include "replication/store/History.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "replication/store/Store.h"

namespace quorvel::replication {

namespace {

// Keeps a replica's own history within bounds when a replica it knows of never exchanges
// again: the oldest checkpoints go (positions before them are then of unknown history).
constexpr size_t kMostCheckpoints = 1024;

uint64_t Mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

const History* Of(const Side& s, int64_t origin) {
    auto it = s.hist.find(origin);
    return it == s.hist.end() || it->second.empty() ? nullptr : &it->second;
}

// The hash h holds at ver, if ver is one of its checkpoints.
const uint64_t* HashAt(const History& h, int64_t ver) {
    auto it = std::lower_bound(h.begin(), h.end(), std::make_pair(ver, uint64_t{0}));
    return it != h.end() && it->first == ver ? &it->second : nullptr;
}

// The highest checkpoint up to ver that both histories hold with the same hash (0: none).
int64_t LastShared(const History& x, const History& y, int64_t ver) {
    int64_t shared = 0;
    for (auto& [v, hash] : x) {
        if (v > ver) break;
        const uint64_t* other = HashAt(y, v);
        if (other && *other == hash) shared = v;
    }
    return shared;
}

}  // namespace

std::string HistoryKey(int64_t origin) { return "history:" + std::to_string(origin); }

std::string EncodeHistory(const History& h) {
    std::string text;
    char buf[48];
    for (auto& [ver, hash] : h) {
        std::snprintf(buf, sizeof buf, "%s%" PRId64 ":%016" PRIx64, text.empty() ? "" : " ", ver,
                      hash);
        text += buf;
    }
    return text;
}

bool DecodeHistory(const std::string& text, History* h) {
    h->clear();
    const char* p = text.c_str();
    while (*p) {
        char* end = nullptr;
        errno = 0;
        long long ver = std::strtoll(p, &end, 10);
        if (end == p || *end != ':' || errno || ver < 0) return false;
        p = end + 1;
        unsigned long long hash = std::strtoull(p, &end, 16);
        if (end == p || errno || (*end && *end != ' ')) return false;
        if (!h->empty() && h->back().first >= ver) return false;
        h->emplace_back(ver, hash);
        p = *end ? end + 1 : end;
    }
    return true;
}

uint64_t BaseHash(int64_t origin, int64_t ver) {
    return Mix(Mix(static_cast<uint64_t>(origin)) ^ static_cast<uint64_t>(ver));
}

namespace {

using Histories = std::map<int64_t, History>;

// Reads the meta rows "PREFIX:ORIGIN" of side's schema into *out.
Status LoadPrefixed(const sql::Connection& db, const Side& side, const std::string& prefix,
                    Histories* out) {
    out->clear();
    sql::Statement s;
    // Keys run from "PREFIX:" to just below "PREFIX;" (';' follows ':').
    Status st =
        s.Prepare(db, "SELECT k, v FROM " + side.schema + "._quorvel_meta WHERE k > ?1 AND k < ?2");
    if (!st) return st;
    s.BindText(1, prefix + ":");
    s.BindText(2, prefix + ";");
    while (s.Step(&st)) {
        const std::string k = s.Text(0);
        char* end = nullptr;
        const long long origin = std::strtoll(k.c_str() + prefix.size() + 1, &end, 10);
        if (*end || origin <= 0) continue;
        History h;
        if (DecodeHistory(s.Text(1), &h)) (*out)[origin] = std::move(h);
    }
    return st;
}

// Writes the entries of now that differ from before; an empty or missing one is deleted.
Status SavePrefixed(sql::Connection& db, const Side& side, const std::string& prefix,
                    const Histories& now, const Histories& before) {
    Status st;
    sql::Statement put, drop;
    for (auto& [origin, h] : now) {
        auto old = before.find(origin);
        if ((old != before.end() && old->second == h) || h.empty()) continue;
        if (!put.get() && !(st = put.Prepare(db, "INSERT OR REPLACE INTO " + side.schema +
                                                     "._quorvel_meta(k, v) VALUES(?1, ?2)")))
            return st;
        put.BindText(1, prefix + ":" + std::to_string(origin));
        put.BindText(2, EncodeHistory(h));
        if (!(st = put.Run())) return st;
    }
    for (auto& [origin, h] : before) {
        auto it = now.find(origin);
        if (it != now.end() && !it->second.empty()) continue;
        if (!drop.get() &&
            !(st = drop.Prepare(db, "DELETE FROM " + side.schema + "._quorvel_meta WHERE k = ?1")))
            return st;
        drop.BindText(1, prefix + ":" + std::to_string(origin));
        if (!(st = drop.Run())) return st;
    }
    return Status::Ok();
}

}  // namespace

Status LoadHistories(const sql::Connection& db, Side* side) {
    Status st = LoadPrefixed(db, *side, "history", &side->hist);
    if (st) st = LoadPrefixed(db, *side, "dropped", &side->dropped);
    side->hist0 = side->hist;
    side->dropped0 = side->dropped;
    return st;
}

Status SaveHistories(sql::Connection& db, Side* side) {
    // Every checkpoint is kept up to a bound, not only those a known replica may be at: a file
    // restored from an older copy is at a position no known replica is at any more.
    for (auto* all : {&side->hist, &side->dropped})
        for (auto& [origin, h] : *all)
            if (h.size() > kMostCheckpoints) h.erase(h.begin(), h.end() - kMostCheckpoints);
    Status st = SavePrefixed(db, *side, "history", side->hist, side->hist0);
    if (st) st = SavePrefixed(db, *side, "dropped", side->dropped, side->dropped0);
    if (!st) return st;
    side->hist0 = side->hist;
    side->dropped0 = side->dropped;
    return Status::Ok();
}

void MarkOwnVersions(Side* side) {
    const int64_t pos = At(side->vec, side->id);
    History& h = side->hist[side->id];
    const int64_t last = h.empty() ? At(side->vec0, side->id) : h.back().first;
    if (pos <= last) return;
    // A history begins at the position the file made its first versions from, so that two
    // files that both went on from there (a copy and its original) differ at once.
    if (h.empty()) h.emplace_back(last, BaseHash(side->id, last));
    const uint64_t prev = h.back().second;
    h.emplace_back(
        pos, Mix(prev ^ Mix(static_cast<uint64_t>(pos) ^ Mix(static_cast<uint64_t>(RandomId())))));
}

void LearnHistories(Side& t, const Side& o) {
    for (auto& [origin, ver] : o.vec) {
        const int64_t mine = At(t.vec, origin);
        if (ver < mine) continue;
        const History* theirs = Of(o, origin);
        History& h = t.hist[origin];
        if (ver == mine) {
            // The same position: a history this file lacks is taken, nothing else changes.
            if ((h.empty() || h.back().first != ver) && theirs && theirs->back().first == ver)
                h = *theirs;
            continue;
        }
        if (!theirs || theirs->back().first != ver) {
            h.clear();  // o's history of origin is unknown up to where this file now is
            continue;
        }
        // o's checkpoints after this file's position follow on from its own when o passed
        // through that position; otherwise the ones between are unknown and o's replace them.
        const uint64_t* at = HashAt(*theirs, mine);
        if (h.empty() || h.back().first != mine || !at || *at != h.back().second) h.clear();
        for (auto& c : *theirs)
            if (c.first > mine) h.push_back(c);
    }
}

Fork FindFork(const Side& a, const Side& b) {
    Fork fork;
    // A way a file re-issued and dropped is not taken up again: the file still on it re-issues
    // too.
    for (auto [s, o] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (auto& [origin, gone] : s->dropped) {
            const History* h = Of(*o, origin);
            if (!h) continue;
            for (auto& [ver, hash] : gone) {
                const uint64_t* at = HashAt(*h, ver);
                if (!at || *at != hash) continue;
                fork.found = true;
                fork.origin = origin;
                fork.after = SharedPosition(a, b, origin);
                fork.inA = o == &a;
                return fork;
            }
        }
    }
    for (auto& [origin, va] : a.vec) {
        auto it = b.vec.find(origin);
        if (it == b.vec.end()) continue;
        const int64_t vb = it->second;
        const History* ha = Of(a, origin);
        const History* hb = Of(b, origin);
        if (!ha || !hb || ha->back().first != va || hb->back().first != vb) continue;
        const bool aBehind = va < vb;
        const History& lo = aBehind ? *ha : *hb;
        const History& hi = aBehind ? *hb : *ha;
        const int64_t pos = std::min(va, vb);
        // A position before the first checkpoint the file further on keeps is not known there.
        // Only the file of the origin itself is then known to have gone back (restored from an
        // older copy): what it made since its oldest checkpoint may reuse numbers, and is
        // re-issued. One that made nothing since takes its later versions back.
        if (pos < hi.front().first) {
            const Side& behind = aBehind ? a : b;
            if (behind.id != origin || lo.size() < 2) continue;
            fork.found = true;
            fork.origin = origin;
            fork.after = lo.front().first;
            fork.inA = aBehind;
            return fork;
        }
        const uint64_t* hash = HashAt(hi, pos);
        if (hash && *hash == lo.back().second) continue;
        fork.found = true;
        fork.origin = origin;
        fork.after = LastShared(lo, hi, pos);
        if (a.id == origin)
            fork.inA = true;
        else if (b.id == origin)
            fork.inA = false;
        else
            fork.inA = aBehind;
        return fork;
    }
    return fork;
}

bool LacksCollected(const VersionVector& have, const VersionVector& collected) {
    for (auto& [origin, ver] : collected)
        if (ver > At(have, origin)) return true;
    return false;
}

int64_t SharedPosition(const Side& a, const Side& b, int64_t origin) {
    const History* ha = Of(a, origin);
    const History* hb = Of(b, origin);
    if (!ha || !hb) return 0;
    return LastShared(*ha, *hb, std::min(ha->back().first, hb->back().first));
}

std::string ForkMessage(const Fork& fork, const Side& a, const Side& b) {
    const Side& named = fork.inA ? a : b;
    const Side& other = fork.inA ? b : a;
    const std::string id = IdText(fork.origin);
    const std::string after = std::to_string(fork.after);
    return named.path + ": the versions of replica " + id + " here and in " + other.path +
           " went different ways after version " + after +
           " (a file restored from an older copy, or copied by hand, and then changed); "
           "nothing was exchanged. Keep this file's changes since with: quorvel-replica reissue " +
           named.path + " " + id + " " + after;
}

}  // namespace quorvel::replication
