// The near side's way to a remote replica: ssh, then the replica protocol.
#include "replication/remote/Remote.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix/PosixFile.h"
#include "replication/remote/Copy.h"
#include "replication/remote/Protocol.h"
#include "replication/remote/Records.h"
#include "replication/remote/Session.h"
#include "replication/remote/Transfer.h"
#include "replication/remote/link/FdChannel.h"
#include "replication/sqlite/Progress.h"
#include "replication/store/Store.h"

namespace quorvel::replication {

// Exactly one of the two names should be remote. Two remote names are refused here; with two local
// ones the target is taken for the remote and ParseRemoteName refuses it.
Status ExchangeRemote(const std::string& source, const std::string& target,
                      const ExchangeOptions& options, ExchangeStats* stats) {
    const bool sourceRemote = IsRemoteName(source), targetRemote = IsRemoteName(target);
    if (sourceRemote && targetRemote)
        return Status::Error(source + " and " + target +
                             " are both remote; an exchange needs one replica on this machine");
    const std::string& remote = sourceRemote ? source : target;
    const std::string& local = sourceRemote ? target : source;
    RemoteLocation where;
    Status st = ParseRemoteName(remote, &where);
    if (!st) return st;
    ChannelOptions co;
    co.waiting = options.waiting;
    std::unique_ptr<Channel> ch;
    if (!(st = ConnectRemote(where, co, &ch))) return st;
    // Open is not used on this path because ExchangeOverChannel sends the greeting itself, and a
    // second greeting would reach the far side as an unexpected request. The flag says whether the
    // local file is the source, which decides how the row counts are assigned at the end.
    return ExchangeOverChannel(local, DisplayName(where), *ch, !sourceRemote, options, stats);
}

namespace {

// A NearChannel that owns the channel under it.
class OwningNearChannel : public NearChannel {
public:
    explicit OwningNearChannel(std::unique_ptr<Channel> inner)
        : NearChannel(*inner), inner_(std::move(inner)) {}

private:
    std::unique_ptr<Channel> inner_;
};

// Connects to the replica name names and greets it: the way in for every remote call.
Status Open(const std::string& name, const std::function<void()>& waiting,
            std::unique_ptr<Channel>* ch, RemoteLocation* where) {
    Status st = ParseRemoteName(name, where);
    if (!st) return st;
    ChannelOptions co;
    co.waiting = waiting;
    std::unique_ptr<Channel> connected;
    if (!(st = ConnectRemote(*where, co, &connected))) return st;
    *ch = std::make_unique<OwningNearChannel>(std::move(connected));
    return Greet(**ch, DisplayName(*where));
}

// The goodbye is a courtesy whose failure is ignored; the result is that of closing the channel.
// The far side's loop ends on this frame.
Status Done(Channel& ch) {
    (void)ch.Send(Frame{kBye, {}});
    (void)ch.Flush();
    return ch.Close();
}

}  // namespace

Status RemoteStatus(const std::string& name, ReplicaStatus* status) {
    std::unique_ptr<Channel> ch;
    RemoteLocation where;
    Status st = Open(name, {}, &ch, &where);
    if (!st) return st;
    Frame f;
    // Asking for the resolved conflicts too; a far side of an older version ignores it.
    PayloadWriter ask;
    ask.Varint(1);
    if (!(st = ch->Send(Frame{kStatus, ask.Take()})) || !(st = ch->Flush()) ||
        !(st = Expect(*ch, kStatus, &f)))
        return st;
    if (!DecodeStatus(f, status)) return Malformed(DisplayName(where));
    return Done(*ch);
}

namespace {

// Asks the replica name names for a listing: the request, then a frame a record up to the end,
// each decoded and handed to each as it arrives.
template <typename Record>
Status List(const std::string& name, const Frame& request, bool (*decode)(const Frame&, Record*),
            const std::function<Status(Record&&)>& each) {
    std::unique_ptr<Channel> ch;
    RemoteLocation where;
    Status st = Open(name, {}, &ch, &where);
    if (!st) return st;
    if (!(st = ch->Send(request)) || !(st = ch->Flush())) return st;
    for (;;) {
        Frame f;
        if (!(st = ch->Receive(&f))) return st;
        if (f.type == kEnd) break;
        // An error frame can arrive in place of any record, even after some were handed out, so a
        // caller may have seen part of a listing when this fails. Any other wrong type is caught
        // by the decoder.
        if (f.type == kError) return Expect(f);
        Record record;
        if (!decode(f, &record)) return Malformed(DisplayName(where));
        // A failure from the callback ends the listing at once, without a goodbye; the channel
        // goes away with its pointer.
        if (!(st = each(std::move(record)))) return st;
    }
    return Done(*ch);
}

}  // namespace

Status RemoteListConflicts(const std::string& name, const ConflictListing& how,
                           const std::function<Status(const ConflictRecord&)>& each) {
    return List<ConflictRecord>(name, EncodeListing(how), DecodeConflict,
                                [&](ConflictRecord&& c) { return each(c); });
}

Status RemoteConflictDetails(const std::string& name, std::vector<ConflictDetail>* details,
                             bool includeResolved) {
    // Cleared before connecting, so after a failure the list holds at most the records that
    // arrived in this call.
    details->clear();
    PayloadWriter w;
    w.Varint(includeResolved);
    return List<ConflictDetail>(name, Frame{kDetails, w.Take()}, DecodeDetail,
                                [&](ConflictDetail&& d) {
                                    details->push_back(std::move(d));
                                    return Status::Ok();
                                });
}

Status RemoteClone(const std::string& source, const std::string& newPath, std::string* newId,
                   const ProgressCallback& progress) {
    if (IsRemoteName(source) && IsRemoteName(newPath))
        return Status::Error(source + " and " + newPath +
                             " are both remote; a clone needs one replica on this machine");
    std::unique_ptr<Channel> ch;
    RemoteLocation where;
    Frame f;
    if (IsRemoteName(source)) {
        // The far side clones and sends the copy; it is published here as a local clone is.
        ArrivingReplica arriving(newPath);
        Status st = arriving.Begin();
        if (!st || !(st = Open(source, {}, &ch, &where))) return st;
        // Asking for the source's permission bits; a far side that does not send them leaves
        // the copy readable by its owner only.
        PayloadWriter ask;
        ask.Varint(1);
        if (!(st = ch->Send(Frame{kCloneOut, ask.Take()})) || !(st = ch->Flush()) ||
            !(st = Expect(*ch, kCloneOut, &f)))
            return st;
        PayloadReader r(f.payload);
        std::string id;
        uint64_t mode = 0;
        if (!r.Bytes(&id) || (!r.AtEnd() && (!r.Varint(&mode) || !r.AtEnd())))
            return Malformed(DisplayName(where));
        if (mode != 0 && !(st = arriving.SetMode(static_cast<mode_t>(mode & 0777)))) return st;
        if (!(st = arriving.Receive(*ch)) || !(st = arriving.Publish(DisplayName(where))))
            return st;
        (void)ch->Send(Frame{kOk, {}});
        (void)Done(*ch);
        if (newId) *newId = id;
        return Status::Ok();
    }
    // Clone here, then send the copy; the far side publishes it.
    struct stat info;
    Status st = CheckFile(source, &info);
    if (!st || !(st = Open(newPath, {}, &ch, &where))) return st;
    PayloadWriter mode;
    mode.Varint(info.st_mode & 0777);
    if (!(st = ch->Send(Frame{kCloneIn, mode.Take()})) || !(st = ch->Flush()) ||
        !(st = Expect(*ch, kOk, &f)))
        return st;
    posix::FileDescriptor copy;
    std::string id;
    if (!(st = CloneForSending(source, progress, &copy, &id))) return st;
    if (!(st = SendPieces(*ch, copy.get()))) {
        (void)ForgetUnbornReplica(source, id);
        return SendFailed(*ch, st);
    }
    // Once the end has left, the far side may publish the copy: its registration here stays.
    if (!(st = ch->Flush())) return SendFailed(*ch, st);
    if (!(st = Expect(*ch, kOk, &f))) return st;
    (void)Done(*ch);
    if (newId) *newId = id;
    return Status::Ok();
}

Status CheckRemoteName(const std::string& name) {
    RemoteLocation location;
    return ParseRemoteName(name, &location);
}

Status ServeStandardStreams(const std::string& path) {
    const int out = ::dup(STDOUT_FILENO);
    if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return Status::Error("cannot set up standard output");
    ::fcntl(out, F_SETFD, FD_CLOEXEC);
    ChannelOptions options;
    auto channel = MakeFdChannel(STDIN_FILENO, out, "the near side", options);
    Status st = Serve(path, *channel);
    channel.reset();
    ::close(out);
    return st;
}

}  // namespace quorvel::replication
