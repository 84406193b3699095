#include "replication/remote/link/FdChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/posix/PosixFile.h"
#include "replication/sqlite/Interrupt.h"

namespace quorvel::replication {

namespace remote_detail {

namespace {

constexpr auto kWaitingStep = std::chrono::milliseconds(50);
// Queued output beyond this is written before Send returns, so a long run of sends does not
// pile up in memory.
constexpr size_t kSendBufferBytes = 256 * 1024;
// How much one read may add to the input buffer; the buffer grows by what actually arrived.
constexpr size_t kReadChunkBytes = 64 * 1024;

bool IsSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// write() that cannot raise SIGPIPE: the signal is blocked for the call, and one it raised is
// taken back before the mask is restored, so a peer that went away is just EPIPE.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeOnly, before, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
    const ssize_t written = write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec now{};
        while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return written;
}

uint32_t BigEndian32(const char* p) {
    return (uint32_t{static_cast<uint8_t>(p[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])};
}

bool IsPeerGone(int error) { return error == EPIPE || error == ECONNRESET; }

}  // namespace

FdChannel::FdChannel(int in, int out, std::string name, ChannelOptions options)
    : in_(in),
      out_(out),
      inIsSocket_(IsSocket(in)),
      outIsSocket_(IsSocket(out)),
      name_(std::move(name)),
      options_(std::move(options)),
      lastWaitingCall_(Clock::now()) {}

std::string FdChannel::SilenceText() const {
    const auto ms = options_.silence.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

Status FdChannel::Fail(Status status) {
    if (broken_.ok()) broken_ = status;
    return status;
}

Status FdChannel::Send(const Frame& frame) {
    if (!sendFailure_.ok()) return sendFailure_;
    if (sendingClosed_) return Status::Error("the conversation with " + name_ + " is closed");
    if (frame.payload.size() >= kMaxFrameBytes)
        return Status::Error("a frame of " + std::to_string(frame.payload.size() + 1) +
                             " bytes for " + name_ + " is above the limit of " +
                             std::to_string(kMaxFrameBytes) + " bytes");
    output_ += EncodeFrame(frame);
    if (output_.size() - outputSent_ > kSendBufferBytes) return Flush();
    return Status::Ok();
}

ssize_t FdChannel::WriteSome(const char* data, size_t size) {
    if (outIsSocket_) return send(out_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pipe that polls writable takes PIPE_BUF bytes without blocking; more might block.
    return WriteWithoutSigpipe(out_, data, std::min<size_t>(size, PIPE_BUF));
}

Status FdChannel::Flush() {
    if (!sendFailure_.ok()) return sendFailure_;
    auto deadline = Clock::now() + options_.silence;
    while (outputSent_ < output_.size()) {
        const Ready ready = Await(!eof_ && !peerReset_, true, deadline);
        if (ready.in) {
            // Reading while the peer is not reading keeps both sides from blocking on full
            // buffers when each writes at once.
            if (!ReadAvailable() && !peerReset_)
                return FailSending(Fail(
                    Status::Error("cannot read from " + name_ + ": " + strerror(errno), errno)));
        }
        if (ready.out) {
            const ssize_t written =
                WriteSome(output_.data() + outputSent_, output_.size() - outputSent_);
            if (written > 0) {
                outputSent_ += static_cast<size_t>(written);
                deadline = Clock::now() + options_.silence;
            } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // What the peer said before it went away can still be received.
                if (IsPeerGone(errno)) {
                    peerStoppedReading_ = true;
                    return FailSending(PeerEnded(name_ + " closed the connection"));
                }
                return FailSending(
                    Status::Error("cannot write to " + name_ + ": " + strerror(errno), errno));
            }
        }
        if (!ready.in && !ready.out && Clock::now() >= deadline)
            return FailSending(
                Fail(Status::Error(name_ + " stopped reading for " + SilenceText())));
    }
    output_.clear();
    outputSent_ = 0;
    return Status::Ok();
}

Status FdChannel::FailSending(Status status) {
    output_.clear();
    outputSent_ = 0;
    if (sendFailure_.ok()) sendFailure_ = status;
    return status;
}

void FdChannel::DropConsumedInput() {
    // Moving the rest down only once half the buffer is used keeps many small frames linear.
    if (inputUsed_ == input_.size()) {
        input_.clear();
        inputUsed_ = 0;
    } else if (inputUsed_ > input_.size() / 2) {
        input_.erase(0, inputUsed_);
        inputUsed_ = 0;
    }
}

Status FdChannel::Receive(Frame* frame) {
    if (!broken_.ok()) return broken_;
    if (Status flushed = Flush(); !flushed.ok() && !peerStoppedReading_) return flushed;
    auto deadline = Clock::now() + options_.silence;
    for (;;) {
        const size_t available = input_.size() - inputUsed_;
        if (available >= 4) {
            const uint32_t length = BigEndian32(input_.data() + inputUsed_);
            if (length == 0 || length > kMaxFrameBytes)
                return Fail(Status::Error(
                    name_ + " sent a frame length of " + std::to_string(length) +
                    (length == 0 ? ""
                                 : " bytes, above the limit of " + std::to_string(kMaxFrameBytes)) +
                    ": what arrives is not a replica conversation"));
            if (available - 4 >= length) {
                frame->type = static_cast<uint8_t>(input_[inputUsed_ + 4]);
                if (inputUsed_ == 0 && available - 4 == length) {
                    // The usual case for a large frame: the buffer holds it alone, so it
                    // becomes the payload instead of being copied.
                    input_.erase(0, 5);
                    frame->payload = std::move(input_);
                    input_.clear();
                } else {
                    frame->payload.assign(input_, inputUsed_ + 5, length - 1);
                    inputUsed_ += 4 + size_t{length};
                    DropConsumedInput();
                }
                return Status::Ok();
            }
        }
        if (eof_ || peerReset_) {
            // At a frame boundary the end is the peer's to choose; Close still succeeds.
            if (available == 0) return PeerEnded(name_ + " closed the connection");
            std::string what = "truncated frame from " + name_ + ": the connection ended after " +
                               std::to_string(available) + " bytes";
            if (available >= 4)
                what +=
                    " of " + std::to_string(4 + size_t{BigEndian32(input_.data() + inputUsed_)});
            return Fail(PeerEnded(what));
        }
        const Ready ready = Await(true, false, deadline);
        if (ready.in) {
            const size_t before = input_.size();
            if (!ReadAvailable() && !peerReset_)
                return Fail(
                    Status::Error("cannot read from " + name_ + ": " + strerror(errno), errno));
            if (input_.size() > before) deadline = Clock::now() + options_.silence;
        } else if (Clock::now() >= deadline) {
            return Fail(Status::Error(name_ + " did not answer for " + SilenceText()));
        }
    }
}

Status FdChannel::Close() {
    if (sendingClosed_) return !sendFailure_.ok() ? sendFailure_ : broken_;
    Status flushed = Flush();
    sendingClosed_ = true;
    if (!flushed.ok()) return flushed;
    if (outIsSocket_) {
        shutdown(out_, SHUT_WR);
    } else {
        // The descriptor belongs to the caller, so it stays open, but no longer on the pipe:
        // the peer sees the end of the stream.
        posix::FileDescriptor null(posix::OpenRetrying("/dev/null", O_WRONLY));
        if (null.valid()) dup2(null.get(), out_);
    }
    // What the peer still says is dropped; its end of the stream is what Close waits for.
    auto deadline = Clock::now() + options_.silence;
    while (!eof_ && !peerReset_) {
        const Ready ready = Await(true, false, deadline);
        if (ready.in) {
            if (!ReadAvailable() && !peerReset_) break;
            input_.clear();
            inputUsed_ = 0;
            deadline = Clock::now() + options_.silence;
        } else if (Clock::now() >= deadline) {
            return Fail(Status::Error(name_ + " did not finish within " + SilenceText()));
        }
    }
    return broken_;
}

bool FdChannel::ReadAvailable() {
    const size_t before = input_.size();
    input_.resize(before + kReadChunkBytes);
    ssize_t got;
    if (inIsSocket_)
        got = recv(in_, input_.data() + before, kReadChunkBytes, MSG_DONTWAIT);
    else
        got = read(in_, input_.data() + before, kReadChunkBytes);
    const int error = errno;
    input_.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0) eof_ = true;
    if (got >= 0) return true;
    errno = error;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
    if (IsPeerGone(error)) peerReset_ = true;
    return false;
}

void FdChannel::CallWaitingWhenDue() {
    const auto now = Clock::now();
    if (now - lastWaitingCall_ < kWaitingStep) return;
    lastWaitingCall_ = now;
    if (options_.waiting) options_.waiting();
}

FdChannel::Ready FdChannel::Await(bool wantIn, bool wantOut, Clock::time_point deadline) {
    // A wait that starts after the caller was busy counts its 50 ms from now.
    if (Clock::now() - lastWaitingCall_ >= kWaitingStep) lastWaitingCall_ = Clock::now();
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        int inSlot = -1, outSlot = -1, sideSlot = -1;
        if (wantIn) {
            inSlot = static_cast<int>(count);
            fds[count++] = {in_, POLLIN, 0};
        }
        if (wantOut) {
            outSlot = static_cast<int>(count);
            fds[count++] = {out_, POLLOUT, 0};
        }
        if (const int side = SideInput(); side >= 0) {
            sideSlot = static_cast<int>(count);
            fds[count++] = {side, POLLIN, 0};
        }
        const auto now = Clock::now();
        if (now >= deadline || InterruptRequested()) return {};
        const auto untilWaiting = lastWaitingCall_ + kWaitingStep - now;
        const auto step = std::min<Clock::duration>(deadline - now, untilWaiting);
        const int timeoutMs = static_cast<int>(
            std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(step).count()));
        const int n = poll(fds, count, timeoutMs);
        if (n < 0 && errno != EINTR) return {};
        Ready ready;
        if (n > 0) {
            if (sideSlot >= 0 && fds[sideSlot].revents != 0) ReadSideInput();
            ready.in = inSlot >= 0 && fds[inSlot].revents != 0;
            ready.out = outSlot >= 0 && fds[outSlot].revents != 0;
        }
        CallWaitingWhenDue();
        if (ready.in || ready.out) return ready;
    }
}

void FdChannel::Pause(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    int inSlot = -1, sideSlot = -1;
    if (!eof_ && !peerReset_) {
        inSlot = static_cast<int>(count);
        fds[count++] = {in_, POLLIN, 0};
    }
    if (const int side = SideInput(); side >= 0) {
        sideSlot = static_cast<int>(count);
        fds[count++] = {side, POLLIN, 0};
    }
    const auto now = Clock::now();
    if (now < deadline) {
        // With both streams at their end, what is awaited (a process's exit) follows within
        // moments: a short step keeps it from costing a whole one.
        const auto longest = std::chrono::milliseconds(count == 0 ? 1 : 10);
        const auto step = std::min<Clock::duration>(deadline - now, longest);
        const int timeoutMs = static_cast<int>(
            std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(step).count()));
        if (poll(fds, count, timeoutMs) > 0) {
            if (sideSlot >= 0 && fds[sideSlot].revents != 0) ReadSideInput();
            // Kept for Receive: a peer blocked on a full buffer would never end.
            if (inSlot >= 0 && fds[inSlot].revents != 0 && !ReadAvailable() && !peerReset_)
                peerReset_ = true;
        }
    }
    CallWaitingWhenDue();
}

}  // namespace remote_detail

std::unique_ptr<Channel> MakeFdChannel(int in, int out, std::string name,
                                       const ChannelOptions& options) {
    return std::make_unique<remote_detail::FdChannel>(in, out, std::move(name), options);
}

}  // namespace quorvel::replication
