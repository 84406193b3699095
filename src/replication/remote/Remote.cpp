// The near side's way to a remote replica: ssh, then the replica protocol.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix/PosixFile.h"
#include "replication/Progress.h"
#include "replication/Store.h"
#include "replication/remote/Records.h"
#include "replication/remote/Session.h"
#include "replication/remote/Transfer.h"

namespace quorvel::replication {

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
    return ExchangeOverChannel(local, DisplayName(where), *ch, !sourceRemote, options, stats);
}

namespace {

// Connects to the replica name names and greets it: the way in for every remote call.
Status Open(const std::string& name, const std::function<void()>& waiting,
            std::unique_ptr<Channel>* ch, RemoteLocation* where) {
    Status st = ParseRemoteName(name, where);
    if (!st) return st;
    ChannelOptions co;
    co.waiting = waiting;
    if (!(st = ConnectRemote(*where, co, ch))) return st;
    return Greet(**ch, DisplayName(*where));
}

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
    if (!(st = ch->Send(Frame{kStatus, {}})) || !(st = ch->Flush()) ||
        !(st = Expect(*ch, kStatus, &f)))
        return st;
    if (!DecodeStatus(f, status)) return Malformed(DisplayName(where));
    return Done(*ch);
}

Status RemoteListConflicts(const std::string& name, const ConflictListing& how,
                           const std::function<Status(const ConflictRecord&)>& each) {
    std::unique_ptr<Channel> ch;
    RemoteLocation where;
    Status st = Open(name, {}, &ch, &where);
    if (!st) return st;
    if (!(st = ch->Send(EncodeListing(how))) || !(st = ch->Flush())) return st;
    for (;;) {
        Frame f;
        if (!(st = ch->Receive(&f))) return st;
        if (f.type == kEnd) break;
        if (f.type == kError) return Expect(f);
        ConflictRecord c;
        if (!DecodeConflict(f, &c)) return Malformed(DisplayName(where));
        if (!(st = each(c))) return st;
    }
    return Done(*ch);
}

Status RemoteConflictDetails(const std::string& name, std::vector<ConflictDetail>* details,
                             bool includeResolved) {
    details->clear();
    std::unique_ptr<Channel> ch;
    RemoteLocation where;
    Status st = Open(name, {}, &ch, &where);
    if (!st) return st;
    PayloadWriter w;
    w.Varint(includeResolved);
    if (!(st = ch->Send(Frame{kDetails, w.Take()})) || !(st = ch->Flush())) return st;
    for (;;) {
        Frame f;
        if (!(st = ch->Receive(&f))) return st;
        if (f.type == kEnd) break;
        if (f.type == kError) return Expect(f);
        ConflictDetail d;
        if (!DecodeDetail(f, &d)) return Malformed(DisplayName(where));
        details->push_back(std::move(d));
    }
    return Done(*ch);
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
        // The far side clones and sends the copy; it is published here the way a local clone
        // publishes its copy: under a partial name first, never over an existing file.
        const std::string partial = newPath + ".quorvel-partial";
        struct stat info;
        if (newPath.empty()) return Status::Error("empty path for the new replica");
        if (::lstat(newPath.c_str(), &info) == 0)
            return FileError(newPath, "already exists; clone never overwrites a file");
        // The check opens the copy, which gives a WAL copy its -wal and -shm.
        const std::vector<std::string> partialFiles{partial, partial + "-journal", partial + "-wal",
                                                    partial + "-shm"};
        for (const std::string& leftover : partialFiles)
            if (::lstat(leftover.c_str(), &info) == 0)
                return FileError(leftover, "already exists; remove it first");
        posix::FileDescriptor out(posix::OpenRetrying(partial, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!out.valid()) return FileError(partial, std::strerror(errno));
        posix::RemoveOnExit remove(partialFiles);
        Status st = Open(source, {}, &ch, &where);
        if (!st) return st;
        if (!(st = ch->Send(Frame{kCloneOut, {}})) || !(st = ch->Flush()) ||
            !(st = Expect(*ch, kCloneOut, &f)))
            return st;
        PayloadReader r(f.payload);
        std::string id;
        if (!r.Bytes(&id) || !r.AtEnd()) return Malformed(DisplayName(where));
        for (;;) {
            if (!(st = ch->Receive(&f))) return st;
            if (f.type == kEnd) break;
            if (f.type != kChunk) return Expect(f);
            if (int err = posix::WriteAll(out.get(), f.payload.data(), f.payload.size()))
                return FileError(newPath, std::strerror(err));
        }
        if (::fsync(out.get()) != 0) return FileError(newPath, std::strerror(errno));
        out.close();
        ReplicaStatus check;
        if (!GetStatus(partial, &check))
            return FileError(newPath, "the copy that arrived from " + DisplayName(where) +
                                          " is not a sound replica");
        if (::link(partial.c_str(), newPath.c_str()) != 0)
            return FileError(newPath, errno == EEXIST
                                          ? "already exists; clone never overwrites a file"
                                          : std::string(std::strerror(errno)));
        posix::SyncFolder(posix::DirectoryOf(newPath));
        (void)ch->Send(Frame{kOk, {}});
        (void)Done(*ch);
        if (newId) *newId = id;
        return Status::Ok();
    }
    // Clone here into a private folder, then send the copy; the far side publishes it.
    Status st = Open(newPath, {}, &ch, &where);
    if (!st) return st;
    if (!(st = ch->Send(Frame{kCloneIn, {}})) || !(st = ch->Flush()) ||
        !(st = Expect(*ch, kOk, &f)))
        return st;
    std::string dir = (std::filesystem::temp_directory_path() / "quorvel-clone-XXXXXX").string();
    if (!::mkdtemp(dir.data()))
        return Status::Error("cannot make a private folder: " + std::string(std::strerror(errno)));
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string copy = dir + "/new.db";
    std::string id;
    if (!(st = Clone(source, copy, &id, progress))) return st;
    auto unregister = [&](const Status& why) {
        (void)ForgetUnbornReplica(source, id);
        return why;
    };
    posix::FileDescriptor in(posix::OpenRetrying(copy, O_RDONLY));
    if (!in.valid()) return unregister(Status::Error(std::strerror(errno)));
    std::string buf(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unregister(Status::Error(std::strerror(errno)));
        if (n == 0) break;
        if (!(st = ch->Send(Frame{kChunk, buf.substr(0, static_cast<size_t>(n))})))
            return unregister(SendFailed(*ch, st));
    }
    // Once the end has left, the far side may publish the copy: its registration here stays.
    if (!(st = ch->Send(Frame{kEnd, {}})) || !(st = ch->Flush())) return SendFailed(*ch, st);
    if (!(st = Expect(*ch, kOk, &f))) return st;
    (void)Done(*ch);
    if (newId) *newId = id;
    return Status::Ok();
}

}  // namespace quorvel::replication
