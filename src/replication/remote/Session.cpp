#include "replication/remote/Session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix/PosixFile.h"
#include "replication/Mirror.h"
#include "replication/remote/Records.h"
#include "replication/remote/Transfer.h"

namespace quorvel::replication {

namespace {

// The most steps an exchange takes: settling can send rows back and forth a few times.
constexpr int kMaxSteps = 16;

Frame ErrorFrame(const std::string& message) {
    PayloadWriter w;
    w.Bytes(message);
    return Frame{kError, w.Take()};
}

// Replaces the path the far side was given by the name the near side knows it by.
std::string Renamed(std::string message, const std::string& path, const std::string& name) {
    if (path.empty() || name.empty()) return message;
    for (size_t at = message.find(path); at != std::string::npos;
         at = message.find(path, at + name.size())) {
        // Only whole mentions: not a prefix of a longer path.
        const size_t end = at + path.size();
        if (end < message.size() && message[end] != ':' && message[end] != ' ' &&
            message[end] != ';' && message[end] != ',') {
            at += 1;
            continue;
        }
        message.replace(at, path.size(), name);
    }
    return message;
}

Frame TookFrame(const MirrorTake& t) {
    PayloadWriter w;
    w.Varint(t.idle).Int(t.applied).Int(t.minted).Int(t.conflicts).Varint(t.owes);
    return Frame{kTook, w.Take()};
}

bool DecodeTook(const Frame& f, MirrorTake* t) {
    PayloadReader r(f.payload);
    uint64_t idle = 0, owes = 0;
    if (!r.Varint(&idle) || !r.Int(&t->applied) || !r.Int(&t->minted) || !r.Int(&t->conflicts) ||
        !r.Varint(&owes) || !r.AtEnd() || t->applied < 0 || t->minted < 0 || t->conflicts < 0)
        return false;
    t->idle = idle != 0;
    t->owes = owes != 0;
    return true;
}

class Far {
public:
    Far(const std::string& path, Channel& channel) : path_(path), ch_(channel) {}

    Status Run() {
        Frame f;
        Status st = ch_.Receive(&f);
        if (!st) return st;
        PayloadReader r(f.payload);
        uint64_t version = 0;
        if (f.type != kHello || !r.Varint(&version) || !r.Bytes(&name_))
            return Refuse("the near side did not begin with a greeting");
        if (version != kProtocolVersion)
            return Refuse("this replica tool speaks protocol version " +
                          std::to_string(kProtocolVersion) + ", the near side " +
                          std::to_string(version) +
                          "; install the same version of Quorvel on both machines");
        PayloadWriter hello;
        hello.Varint(kProtocolVersion);
        if (!(st = ch_.Send(Frame{kHello, hello.Take()})) || !(st = ch_.Flush())) return st;
        for (;;) {
            if (!(st = ch_.Receive(&f))) return st;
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
                case kStatus:
                    st = SendStatus();
                    break;
                case kConflicts:
                    st = SendConflicts(f);
                    break;
                case kCloneOut:
                    st = CloneOut();
                    break;
                case kCloneIn:
                    st = CloneIn();
                    break;
                default:
                    return Refuse("an unexpected request (" + std::to_string(f.type) + ")");
            }
            if (!st) return Refuse(st.message());
            if (!(st = ch_.Flush())) return st;
        }
    }

private:
    Status Refuse(const std::string& message) {
        const std::string m = Renamed(message, path_, name_);
        (void)ch_.Send(ErrorFrame(m));
        (void)ch_.Flush();
        return Status::Error(m);
    }

    Status Pull(const Frame& f) {
        ExportRequest req;
        Status st = DecodeRequest(f, &req);
        if (!st) return st;
        pulledBy_ = req.for_replica;
        return ExportReplica(
            path_, name_, req, [this](Frame&& out) { return ch_.Send(out); }, &owedSent_);
    }

    Status Paid() {
        Status st = ClearDebts(path_, pulledBy_, owedSent_);
        owedSent_ = 0;
        if (!st) return st;
        return ch_.Send(Frame{kOk, {}});
    }

    Status Push() {
        ExportRequest req;
        Status st = ReadRequest(path_, &req);
        if (!st) return st;
        if (!(st = ch_.Send(EncodeRequest(kPush, req))) || !(st = ch_.Flush())) return st;
        MirrorTake take;
        int64_t owedToUs = 0;
        const MirrorFill fill = [&](sql::Connection& db, const Side& local) {
            return FillMirror(
                db, local, req, "the near side", [this](Frame* in) { return ch_.Receive(in); },
                &owedToUs);
        };
        if (!(st = TakeFromMirror(path_, "the near side", fill, ExchangeOptions{}, &take)))
            return st;
        return ch_.Send(TookFrame(take));
    }

    Status SendStatus() {
        ReplicaStatus s;
        Status st = GetStatus(path_, &s);
        if (!st) return st;
        return ch_.Send(EncodeStatus(s));
    }

    Status SendConflicts(const Frame& f) {
        ConflictListing how;
        if (!DecodeListing(f, &how)) return Status::Error("a malformed request");
        Status st = ListConflicts(
            path_, how, [this](const ConflictRecord& c) { return ch_.Send(EncodeConflict(c)); });
        if (!st) return st;
        return ch_.Send(Frame{kEnd, {}});
    }

    // A clone of this replica, made in a private folder and sent in pieces. The new replica
    // stays registered here once every piece has left, since the near side may then have
    // published it; before that, a failure takes the registration back.
    Status CloneOut() {
        std::string dir =
            (std::filesystem::temp_directory_path() / "quorvel-clone-XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            return Status::Error("cannot make a private folder: " +
                                 std::string(std::strerror(errno)));
        struct RemoveDir {
            std::string dir;
            ~RemoveDir() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } cleanup{dir};
        const std::string copy = dir + "/new.db";
        std::string id;
        Status st = Clone(path_, copy, &id);
        if (!st) return Status::Error(Renamed(st.message(), copy, "the copy"));
        PayloadWriter head;
        head.Bytes(id);
        if (!(st = ch_.Send(Frame{kCloneOut, head.Take()}))) return Unregister(id, st);
        posix::FileDescriptor in(posix::OpenRetrying(copy, O_RDONLY));
        if (!in.valid()) return Unregister(id, Status::Error(std::strerror(errno)));
        std::string buf(1 << 20, '\0');
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return Unregister(id, Status::Error(std::string("cannot read the copy: ") +
                                                    std::strerror(errno)));
            if (n == 0) break;
            if (!(st = ch_.Send(Frame{kChunk, buf.substr(0, static_cast<size_t>(n))})))
                return Unregister(id, st);
        }
        if (!(st = ch_.Send(Frame{kEnd, {}})) || !(st = ch_.Flush())) return st;
        Frame done;
        return ch_.Receive(&done);
    }

    Status Unregister(const std::string& id, const Status& why) {
        (void)ForgetUnbornReplica(path_, id);
        return why;
    }

    // A new replica arrives: written under a partial name beside its final one, made durable,
    // checked, and only then given its name, which must still be free.
    Status CloneIn() {
        const std::string partial = path_ + ".quorvel-partial";
        struct stat info;
        if (::lstat(path_.c_str(), &info) == 0)
            return Status::Error(path_ + ": already exists; clone never overwrites a file");
        posix::FileDescriptor out(posix::OpenRetrying(partial, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!out.valid()) return Status::Error(partial + ": " + std::strerror(errno), errno);
        posix::RemoveOnExit remove({partial});
        Status st = ch_.Send(Frame{kOk, {}});
        if (!st || !(st = ch_.Flush())) return st;
        for (;;) {
            Frame f;
            if (!(st = ch_.Receive(&f))) return st;
            if (f.type == kEnd) break;
            if (f.type != kChunk) return Status::Error("the near side gave up the clone");
            if (int err = posix::WriteAll(out.get(), f.payload.data(), f.payload.size()))
                return Status::Error(path_ + ": " + std::strerror(err), err);
        }
        if (::fsync(out.get()) != 0) return Status::Error(path_ + ": " + std::strerror(errno));
        out.close();
        ReplicaStatus check;
        if (!GetStatus(partial, &check))
            return Status::Error(path_ + ": the copy that arrived is not a sound replica");
        if (::link(partial.c_str(), path_.c_str()) != 0)
            return Status::Error(path_ + (errno == EEXIST
                                              ? ": already exists; clone never overwrites a file"
                                              : ": " + std::string(std::strerror(errno))));
        posix::SyncFolder(posix::DirectoryOf(path_));
        return ch_.Send(Frame{kOk, {}});
    }

    const std::string path_;
    Channel& ch_;
    std::string name_;
    int64_t pulledBy_ = 0;
    int64_t owedSent_ = 0;
};

}  // namespace

// A reply from the far side: the frame wanted, or the error it sent instead.
Status Expect(const Frame& f) {
    PayloadReader r(f.payload);
    std::string m;
    if (f.type != kError || !r.Bytes(&m))
        return Status::Error("the replica process sent a frame of type " + std::to_string(f.type) +
                             " out of turn");
    return Status::Error(m);
}

Status Malformed(const std::string& name) {
    return Status::Error(name + ": the replica process there sent a malformed reply");
}

namespace {

Status SendHello(Channel& ch, const std::string& name) {
    PayloadWriter hello;
    hello.Varint(kProtocolVersion).Bytes(name);
    Status st = ch.Send(Frame{kHello, hello.Take()});
    if (st) st = ch.Flush();
    if (!st) return SendFailed(ch, st);
    return Status::Ok();
}

Status AwaitHello(Channel& ch, const std::string& name) {
    Frame f;
    Status st = Expect(ch, kHello, &f);
    if (!st) return st;
    PayloadReader r(f.payload);
    uint64_t version = 0;
    if (!r.Varint(&version)) return Malformed(name);
    if (version != kProtocolVersion)
        return Status::Error(name + ": the replica tool there speaks protocol version " +
                             std::to_string(version) + ", this one " +
                             std::to_string(kProtocolVersion) +
                             "; install the same version of Quorvel on both machines");
    return Status::Ok();
}

}  // namespace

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
        return Status::Error("the replica process sent a frame of type " + std::to_string(f->type) +
                             " where " + std::to_string(type) + " belongs");
    return Status::Ok();
}

// A failure to send usually means the far side gave up first: its reason is better.
Status SendFailed(Channel& ch, const Status& sent) {
    Frame f;
    if (ch.Receive(&f) && f.type == kError) {
        PayloadReader r(f.payload);
        std::string m;
        if (r.Bytes(&m)) return Status::Error(m);
    }
    return sent;
}

Status Serve(const std::string& path, Channel& channel) {
    Far far(path, channel);
    return far.Run();
}

Status ExchangeOverChannel(const std::string& local, const std::string& remoteName, Channel& ch,
                           bool localIsSource, const ExchangeOptions& options,
                           ExchangeStats* stats) {
    ExchangeStats total;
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
    bool first = true;
    for (int step = 0; step < kMaxSteps;) {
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
        if (!(st = TakeFromMirror(local, remoteName, fill, options, &take))) return st;
        ++step;
        toLocal += take.applied;
        total.conflicts += take.conflicts;
        total.upgraded.insert(total.upgraded.end(), take.upgraded.begin(), take.upgraded.end());
        if (first && take.idle) break;
        if (owedToUs > 0) {
            if (!(st = ch.Send(Frame{kPaid, {}})) || !(st = ch.Flush())) return SendFailed(ch, st);
            if (!(st = Expect(ch, kOk, &f))) return st;
        }
        if (!first && take.minted == 0 && !take.owes) break;
        first = false;

        // Push: the remote file takes what the local one has.
        if (!(st = ch.Send(Frame{kPush, {}})) || !(st = ch.Flush())) return SendFailed(ch, st);
        if (!(st = Expect(ch, kPush, &f))) return st;
        ExportRequest theirs;
        if (!(st = DecodeRequest(f, &theirs)))
            return Status::Error(remoteName + ": the replica process there sent " + st.message());
        int64_t owedSent = 0;
        st = ExportReplica(
            local, local, theirs, [&ch](Frame&& out) { return ch.Send(out); }, &owedSent);
        if (st) st = ch.Flush();
        if (!st) return SendFailed(ch, st);
        MirrorTake took;
        if (!(st = Expect(ch, kTook, &f))) return st;
        if (!DecodeTook(f, &took))
            return Status::Error(remoteName + ": the replica process there sent a malformed reply");
        ++step;
        toRemote += took.applied;
        total.conflicts += took.conflicts;
        if (!(st = ClearDebts(local, theirs.for_replica, owedSent))) return st;
        // One more pull when the remote file changed: the local file learns what it now holds.
        if (took.minted == 0 && !took.owes && took.applied == 0) break;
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
