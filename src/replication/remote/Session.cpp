#include "replication/remote/Session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/posix/PosixFile.h"
#include "replication/admin/Admin.h"
#include "replication/exchange/Mirror.h"
#include "replication/exchange/Schedule.h"
#include "replication/remote/Copy.h"
#include "replication/remote/Protocol.h"
#include "replication/remote/Records.h"
#include "replication/remote/Transfer.h"
#include "replication/store/Busy.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

namespace {

// Only whether the file was upgraded is sent, not under what name, since the two sides name it
// differently. The settled keys are not sent either; they stay in Far for Verify.
Frame TookFrame(const MirrorTake& t) {
    PayloadWriter w;
    w.Varint(t.idle).Int(t.applied).Int(t.minted).Int(t.conflicts).Varint(t.owes);
    w.Varint(!t.upgraded.empty());
    return Frame{kTook, w.Take()};
}

// Negative counts are refused because the driver adds them to its totals. The empty string put
// into upgraded is only a mark: the driver tests whether the list is empty and records the remote
// name itself.
bool DecodeTook(const Frame& f, MirrorTake* t) {
    PayloadReader r(f.payload);
    uint64_t idle = 0, owes = 0, upgraded = 0;
    if (!r.Varint(&idle) || !r.Int(&t->applied) || !r.Int(&t->minted) || !r.Int(&t->conflicts) ||
        !r.Varint(&owes) || !r.Varint(&upgraded) || !r.AtEnd() || t->applied < 0 || t->minted < 0 ||
        t->conflicts < 0)
        return false;
    // The far file by the name the near side knows it by.
    if (upgraded) t->upgraded.push_back("");
    t->idle = idle != 0;
    t->owes = owes != 0;
    return true;
}

// The rows of path at keys: a count, then one frame each.
Status SendSettled(Channel& ch, const std::string& path, const SettledKeys& keys) {
    return SendSettledRows(path, keys, [&ch](Frame&& f) { return ch.Send(f); });
}

// The settled rows that follow first, a frame with their count, compared with path's.
Status CompareSettled(Channel& ch, const Frame& first, const std::string& path,
                      const std::string& from) {
    return CompareSettledRows(
        path, from, first, [&ch](Frame* f) { return ch.Receive(f); }, Malformed(from).message());
}

class Far {
public:
    Far(const std::string& path, Channel& channel) : path_(path), ch_(channel) {}

    Status Run() {
        Frame f;
        Status st = ch_.Receive(&f);
        if (!st) return st;
        NearHello hello;
        if (!DecodeNearHello(f, &hello))
            return Refuse(
                Status::Error(StatusCode::kRemote, "the near side did not begin with a greeting"));
        name_ = hello.name;
        const ProtocolVersions& spoken = OfferedProtocolVersions();
        const uint64_t agreed = HighestInCommon(spoken, hello.offered);
        if (agreed == 0)
            return Refuse(
                Status::Error(StatusCode::kRefused,
                              "this replica tool speaks protocol version " + VersionsText(spoken) +
                                  ", the near side " + VersionsText(hello.offered) +
                                  "; install the same version of Quorvel on both machines"));
        version_ = agreed;
        // The near side's wait for a lock holds here too.
        if (hello.busy_timeout_ms >= 0)
            SetBusyTimeout(std::chrono::milliseconds(hello.busy_timeout_ms));
        if (!(st = ch_.Send(EncodeFarHello(agreed, spoken))) || !(st = ch_.Flush())) return st;
        // A long wait for this file's lock is no silence: the near side hears that it goes on.
        std::optional<LockWaitHook> hook;
        if (version_ > kFirstProtocolVersion) hook.emplace([this] { SayStillWaiting(); });
        for (;;) {
            if (!(st = ch_.Receive(&f))) return st;
            lastHeard_ = std::chrono::steady_clock::now();
            switch (f.type) {
                case kBye:
                    return ch_.Flush();
                case kPull:
                    st = Pull(f);
                    break;
                case kPaid:
                    st = Paid();
                    break;
                case kPush:
                    st = Push();
                    break;
                case kVerify:
                    st = Verify(f);
                    break;
                case kStatus:
                    st = SendStatus(f);
                    break;
                case kConflicts:
                    st = SendConflicts(f);
                    break;
                case kDetails:
                    st = SendDetails(f);
                    break;
                case kCloneOut:
                    st = CloneOut(f);
                    break;
                case kCloneIn:
                    st = CloneIn(f);
                    break;
                default:
                    return Refuse(
                        Status::Error(StatusCode::kRemote,
                                      "an unexpected request (" + std::to_string(f.type) + ")"));
            }
            if (!st) return Refuse(st);
            if (!(st = ch_.Flush())) return st;
        }
    }

private:
    // Called while this side waits for a lock on its file: now and then, a frame that says so.
    void SayStillWaiting() {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastHeard_ < kStillWaitingEvery) return;
        lastHeard_ = now;
        if (ch_.Send(Frame{kWaiting, {}})) (void)ch_.Flush();
    }

    // Tells the near side why this side gives up, naming this machine: its file (and a partial
    // copy beside it) by the near side's name for it, and a failure that names neither after
    // that name. From the second version on as data, to a near side of the first in the words.
    Status Refuse(const Status& failure) {
        const std::string partial = ".quorvel-partial";
        Status told = failure.Renaming(path_ + partial, name_ + partial).Renaming(path_, name_);
        // A name within the words (a partial copy's, in the system's message) is renamed there.
        if (version_ <= kFirstProtocolVersion ||
            told.message().find(path_ + partial) != std::string::npos)
            told =
                Status::Error(failure.code(),
                              Renamed(Renamed(failure.message(), path_ + partial, name_ + partial),
                                      path_, name_));
        if (!name_.empty() && told.message().find(name_) == std::string::npos)
            told = told.Prefixed(name_ + ": ");
        (void)ch_.Send(EncodeError(told, version_));
        (void)ch_.Flush();
        return told;
    }

    // The request says what the near side already has and for which replica it asks. That replica
    // and the debts reported by the export are kept, because they may be cleared only once the
    // near side confirms with Paid.
    Status Pull(const Frame& f) {
        ExportRequest req;
        Status st = DecodeRequest(f, &req);
        if (!st) return st;
        pulledBy_ = req.for_replica;
        return ExportReplica(
            path_, req, [this](Frame&& out) { return ch_.Send(out); }, &owedSent_);
    }

    // Arrives after the near side's take has succeeded. If that take fails instead, this request
    // never comes and the debts stay recorded for another exchange.
    Status Paid() {
        Status st = ClearDebts(path_, pulledBy_, owedSent_);
        // Reset so that these debts are not counted again by a repeated request.
        owedSent_ = 0;
        if (!st) return st;
        return ch_.Send(Frame{kOk, {}});
    }

    // The roles turn round within this request: this side first sends what it has, the near side
    // answers with an export, and the result goes back as a Took frame.
    Status Push() {
        ExportRequest req;
        Status st = ReadRequest(path_, &req);
        if (!st) return st;
        if (!(st = ch_.Send(EncodeRequest(kPush, req))) || !(st = ch_.Flush())) return st;
        MirrorTake take;
        int64_t owedToUs = 0;
        // TakeFromMirror calls this to fill its mirror straight from the channel. owedToUs goes no
        // further here, because the Took frame itself tells the near side to clear its debts.
        const MirrorFill fill = [&](sql::Connection& db, const Side& local) {
            return FillMirror(
                db, local, req, "the near side", [this](Frame* in) { return ch_.Receive(in); },
                &owedToUs);
        };
        if (!(st = TakeFromMirror(path_, "the near side", fill, ExchangeOptions{}, &take)))
            return st;
        // Appended rather than replaced, since an exchange can push several times and Verify
        // covers them all.
        settled_.insert(settled_.end(), take.settled.begin(), take.settled.end());
        return ch_.Send(TookFrame(take));
    }

    // The near side's settled rows must stand here as they stand there; then this side's go.
    Status Verify(const Frame& first) {
        Status st = CompareSettled(ch_, first, path_, "the near side");
        if (!st) return st;
        return SendSettled(ch_, path_, settled_);
    }

    Status SendStatus(const Frame& f) {
        ReplicaStatus s;
        Status st = FileStatus(path_, &s);
        if (!st) return st;
        return ch_.Send(EncodeStatus(s, !f.payload.empty()));
    }

    Status SendConflicts(const Frame& f) {
        ConflictListing how;
        if (!DecodeListing(f, &how))
            return Status::Error(StatusCode::kRemote, "a malformed request");
        Status st = ListFileConflicts(
            path_, how, [this](const ConflictRecord& c) { return ch_.Send(EncodeConflict(c)); });
        if (!st) return st;
        return ch_.Send(Frame{kEnd, {}});
    }

    Status SendDetails(const Frame& f) {
        PayloadReader r(f.payload);
        uint64_t all = 0;
        if (!r.Varint(&all) || !r.AtEnd())
            return Status::Error(StatusCode::kRemote, "a malformed request");
        std::vector<ConflictDetail> details;
        Status st = ReadFileConflictDetails(path_, &details, all != 0);
        if (!st) return st;
        for (const ConflictDetail& d : details)
            if (!(st = ch_.Send(EncodeDetail(d)))) return st;
        return ch_.Send(Frame{kEnd, {}});
    }

    // A clone of this replica, sent in pieces. The new replica stays registered here once every
    // piece has left, since the near side may then have published it; before that, a failure
    // takes the registration back.
    // A near side that asks (a request with a payload) is told the source's permission bits,
    // which the copy takes there.
    Status CloneOut(const Frame& f) {
        struct stat info;
        if (::stat(path_.c_str(), &info) != 0) info.st_mode = ArrivingReplica::kUntoldMode;
        posix::FileDescriptor copy;
        std::string id;
        Status st = CloneForSending(path_, {}, &copy, &id);
        if (!st) return st;
        PayloadWriter head;
        head.Bytes(id);
        if (!f.payload.empty()) head.Varint(info.st_mode & 0777);
        if (!(st = ch_.Send(Frame{kCloneOut, head.Take()})) ||
            !(st = SendPieces(ch_, copy.get()))) {
            (void)ForgetUnbornReplica(path_, id);
            return st;
        }
        if (!(st = ch_.Flush())) return st;
        // The near side says whether it published the copy. An error instead means it did
        // not, so the registration goes; a lost connection leaves it (the copy may stand).
        Frame done;
        if (!(st = ch_.Receive(&done))) return st;
        if (done.type == kError) {
            (void)ForgetUnbornReplica(path_, id);
            return Expect(done);
        }
        return Status::Ok();
    }

    // The request carries the source's permission bits; one from a near side that does not
    // send them gives a copy only its owner may read.
    Status CloneIn(const Frame& f) {
        PayloadReader r(f.payload);
        uint64_t mode = ArrivingReplica::kUntoldMode;
        if (!f.payload.empty() && (!r.Varint(&mode) || !r.AtEnd()))
            return Status::Error("a malformed request");
        ArrivingReplica arriving(path_);
        Status st = arriving.Begin(static_cast<mode_t>(mode & 0777));
        if (!st || !(st = ch_.Send(Frame{kOk, {}})) || !(st = ch_.Flush()) ||
            !(st = arriving.Receive(ch_)) || !(st = arriving.Publish("")))
            return st;
        return ch_.Send(Frame{kOk, {}});
    }

    const std::string path_;
    Channel& ch_;
    std::string name_;
    uint64_t version_ = kFirstProtocolVersion;         // the version agreed with the near side
    std::chrono::steady_clock::time_point lastHeard_;  // the last request, or kWaiting sent
    SettledKeys settled_;                              // what this side's takes settled
    // Set by the last Pull and used by Paid.
    int64_t pulledBy_ = 0;
    int64_t owedSent_ = 0;
};

}  // namespace

// Replaces whole mentions of path by name. With path /a/b.db and name h:/a/b.db, the message
// "/a/b.db: busy" becomes "h:/a/b.db: busy", while /a/b.db-wal is left alone because - does not
// end a mention. An empty path would match everywhere, so the message is returned unchanged.
std::string Renamed(const std::string& message, const std::string& path, const std::string& name) {
    if (path.empty()) return message;
    std::string out;
    size_t from = 0;
    // The search runs over the original message and not over the output, so a name that itself
    // contains the path is not replaced again.
    for (size_t at = message.find(path); at != std::string::npos; at = message.find(path, at + 1)) {
        const size_t end = at + path.size();
        // Only whole mentions: not part of a longer path or word.
        const bool starts = at == 0 || message[at - 1] == ' ' || message[at - 1] == '(';
        const bool ends = end == message.size() || std::strchr(":;, )", message[end]) != nullptr;
        // from is the end of the last replaced mention; a match starting before it overlaps text
        // already dealt with.
        if (at < from || !starts || !ends) continue;
        out.append(message, from, at - from);
        out += name;
        from = end;
    }
    return out.append(message, from);
}

// A reply from the far side: the frame wanted, or the error it sent instead.
Status Expect(const Frame& f) {
    Status failure;
    if (!DecodeError(f, &failure))
        return Status::Error(StatusCode::kRemote, "the replica process sent a frame of type " +
                                                      std::to_string(f.type) + " out of turn");
    return failure;
}

Status Malformed(const std::string& name) {
    return Status::Error(StatusCode::kRemote,
                         name + ": the replica process there sent a malformed reply");
}

namespace {

Status SendHello(Channel& ch, const std::string& name) {
    NearHello hello;
    hello.name = name;
    hello.offered = OfferedProtocolVersions();
    hello.busy_timeout_ms = BusyTimeout().count();
    Status st = ch.Send(EncodeNearHello(hello));
    if (st) st = ch.Flush();
    if (!st) return SendFailed(ch, st);
    return Status::Ok();
}

Status AwaitHello(Channel& ch, const std::string& name) {
    Frame f;
    Status st = Expect(ch, kHello, &f);
    if (!st) return st;
    uint64_t agreed = 0;
    ProtocolVersions theirs;
    if (!DecodeFarHello(f, &agreed, &theirs)) return Malformed(name);
    const ProtocolVersions& ours = OfferedProtocolVersions();
    if (std::find(ours.begin(), ours.end(), agreed) == ours.end() ||
        std::find(theirs.begin(), theirs.end(), agreed) == theirs.end())
        return Status::Error(StatusCode::kRefused,
                             name + ": the replica tool there speaks protocol version " +
                                 VersionsText(theirs) + ", this one " + VersionsText(ours) +
                                 "; install the same version of Quorvel on both machines");
    return Status::Ok();
}

}  // namespace

// The two halves are separate functions because an exchange sends its first pull between them.
Status Greet(Channel& ch, const std::string& name) {
    Status st = SendHello(ch, name);
    if (!st) return st;
    return AwaitHello(ch, name);
}

Status Expect(Channel& ch, uint8_t type, Frame* f) {
    Status st = ch.Receive(f);
    if (!st) return st;
    if (f->type == kError) return Expect(*f);
    if (f->type != type)
        return Status::Error(StatusCode::kRemote, "the replica process sent a frame of type " +
                                                      std::to_string(f->type) + " where " +
                                                      std::to_string(type) + " belongs");
    return Status::Ok();
}

// A failure to send usually means the far side gave up first: its reason is better.
Status SendFailed(Channel& ch, const Status& sent) {
    Frame f;
    Status failure;
    if (ch.Receive(&f) && DecodeError(f, &failure)) return failure;
    return sent;
}

Status Serve(const std::string& path, Channel& channel) {
    // Messages name the file by its absolute path, which the near side's name then replaces: a
    // bare relative name could also be a word of a message.
    std::error_code ec;
    // An empty or already absolute path is kept as it is. If no absolute form can be found, ec is
    // set and the path is served as given.
    const std::string absolute =
        path.empty() || path[0] == '/' ? path : std::filesystem::absolute(path, ec).string();
    Far far(ec ? path : absolute, channel);
    return far.Run();
}

Status ExchangeOverChannel(const std::string& local, const std::string& remoteName,
                           Channel& channel, bool localIsSource, const ExchangeOptions& options,
                           ExchangeStats* stats) {
    NearChannel ch(channel);
    ExchangeStats total;
    // This side's waits for its file's locks keep the caller's waiting hook going, as the
    // channel's waits for the far side do.
    LockWaitHook hook(options.waiting);
    // The time limit is the whole exchange's: each take gets what is left of it (the channel
    // counts the waits on the network against the same limit).
    const auto started = std::chrono::steady_clock::now();
    const auto takeOptions = [&] {
        ExchangeOptions left = options;
        if (options.time_limit_seconds > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - started);
            left.time_limit_seconds =
                static_cast<int>(std::max<int64_t>(1, options.time_limit_seconds - spent.count()));
        }
        return left;
    };
    // The first pull follows the greeting without waiting for the answer: this file is read
    // while the far side starts, and an exchange with nothing to carry takes one round trip.
    // The greeting's failure comes first, as it would if the two went one after the other.
    Status st = SendHello(ch, remoteName);
    if (!st) return st;
    ExportRequest req;
    const Status firstRequest = ReadRequest(local, &req);
    Status firstSent;
    if (firstRequest) firstSent = ch.Send(EncodeRequest(kPull, req));
    if (!(st = AwaitHello(ch, remoteName))) return st;
    if (!firstRequest) return firstRequest;
    if (!firstSent) return SendFailed(ch, firstSent);
    Frame f;
    int64_t toLocal = 0, toRemote = 0;
    bool first = true, idle = false;
    bool settledMarks = false;  // one more pull was made for resolution marks
    SettledKeys settled;
    // Pulls and pushes are the takes of the one schedule (exchange/Schedule.h).
    Schedule schedule;
    for (;;) {
        // Pull: the local file takes what the remote one has.
        if (!first) {
            if (!(st = ReadRequest(local, &req))) return st;
            if (!(st = ch.Send(EncodeRequest(kPull, req))) || !(st = ch.Flush()))
                return SendFailed(ch, st);
        }
        int64_t owedToUs = 0;
        MirrorTake take;
        const MirrorFill fill = [&](sql::Connection& db, const Side& side) {
            return FillMirror(
                db, side, req, remoteName, [&ch](Frame* in) { return ch.Receive(in); }, &owedToUs);
        };
        if (!(st = TakeFromMirror(local, remoteName, fill, takeOptions(), &take))) return st;
        toLocal += take.applied;
        total.conflicts += take.conflicts;
        for (const std::string& p : take.upgraded)
            if (std::find(total.upgraded.begin(), total.upgraded.end(), p) == total.upgraded.end())
                total.upgraded.push_back(p);
        settled.insert(settled.end(), take.settled.begin(), take.settled.end());
        if (first && take.idle) {
            idle = true;
            break;
        }
        if (owedToUs > 0) {
            if (!(st = ch.Send(Frame{kPaid, {}})) || !(st = ch.Flush())) return SendFailed(ch, st);
            if (!(st = Expect(ch, kOk, &f))) return st;
        }
        if (!schedule.Again({take.minted, take.owes, false})) break;
        first = false;

        // Push: the remote file takes what the local one has.
        if (!(st = ch.Send(Frame{kPush, {}})) || !(st = ch.Flush())) return SendFailed(ch, st);
        if (!(st = Expect(ch, kPush, &f))) return st;
        ExportRequest theirs;
        if (!(st = DecodeRequest(f, &theirs)))
            return Status::Error(remoteName + ": the replica process there sent " + st.message());
        int64_t owedSent = 0;
        st = ExportReplica(
            local, theirs, [&ch](Frame&& out) { return ch.Send(out); }, &owedSent);
        if (st) st = ch.Flush();
        if (!st) return SendFailed(ch, st);
        MirrorTake took;
        if (!(st = Expect(ch, kTook, &f))) return st;
        if (!DecodeTook(f, &took))
            return Status::Error(remoteName + ": the replica process there sent a malformed reply");
        toRemote += took.applied;
        total.conflicts += took.conflicts;
        if (!took.upgraded.empty() && std::find(total.upgraded.begin(), total.upgraded.end(),
                                                remoteName) == total.upgraded.end())
            total.upgraded.push_back(remoteName);
        if (!(st = ClearDebts(local, theirs.for_replica, owedSent))) return st;
        // One more pull when the remote file changed: the local file learns what it now holds.
        // Conflict records it was owed, and resolution marks it may have taken from the local
        // file, change it too: the local file's record of the remote one's records would be
        // stale, and the next exchange would write both files to settle it. (The mirror the
        // local file took from holds only some of the remote records, so the marks the remote
        // file would take could not be foreseen there.)
        bool mustLearn = took.applied != 0 || owedSent != 0;
        if (!mustLearn && took.minted == 0 && !took.owes && !settledMarks) {
            bool marks = false;
            if (!(st = HoldsResolutions(local, &marks))) return st;
            mustLearn = settledMarks = marks;
        }
        if (!schedule.Again({took.minted, took.owes, mustLearn})) break;
    }
    if (!idle) {
        // Both files must now hold the same rows where either settled a conflict.
        if (!(st = SendSettled(ch, local, settled)) || !(st = ch.Flush()))
            return SendFailed(ch, st);
        if (!(st = Expect(ch, kVerify, &f))) return st;
        if (!(st = CompareSettled(ch, f, local, remoteName)))
            return st.Suffixed("; each file is consistent");
    }
    (void)ch.Send(Frame{kBye, {}});
    (void)ch.Flush();
    if (!(st = ch.Close())) return st;
    total.rows_to_source = localIsSource ? toLocal : toRemote;
    total.rows_to_target = localIsSource ? toRemote : toLocal;
    if (stats) *stats = total;
    return Status::Ok();
}

}  // namespace quorvel::replication
