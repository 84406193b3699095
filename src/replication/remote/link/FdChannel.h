// The channel over a pair of descriptors that both MakeFdChannel and the ssh channel build on.
// Internal to the remote transport.
#pragma once

#include <chrono>
#include <string>

#include "replication/remote/link/Channel.h"

namespace quorvel::replication::remote_detail {

using Clock = std::chrono::steady_clock;

class FdChannel : public Channel {
public:
    // in and out are not owned; they may be the same socket.
    FdChannel(int in, int out, std::string name, ChannelOptions options);

    Status Send(const Frame& frame) override;
    Status Flush() override;
    Status Receive(Frame* frame) override;
    Status Close() override;

protected:
    // The conversation ended from the other side (end of stream or a reset), with what stands
    // in for a better explanation. The ssh channel asks its process why.
    virtual Status PeerEnded(const std::string& what) { return Status::Error(what); }
    // A descriptor read while waiting (the ssh process's standard error), or -1.
    virtual int SideInput() const { return -1; }
    virtual void ReadSideInput() {}
    // The connection ended before the peer sent a byte: whether a new one was made (and
    // Rewire called with it), so that what was sent goes again. No by default.
    virtual bool Reconnect() { return false; }
    // Goes on over fd (a socket, in and out), sending again what went before.
    void Rewire(int fd);
    // Whether a byte ever arrived from the peer.
    bool PeerSpoke() const { return receivedAny_; }

    // Waits a short step (at most 10 ms, 1 ms once nothing is left to read; up to deadline),
    // reading what arrives on the channel and the side input, and calls the waiting callback when
    // due: for waiting on something else.
    void Pause(Clock::time_point deadline);

    const std::string& name() const { return name_; }
    const ChannelOptions& options() const { return options_; }
    // "60 seconds", "300 ms": how messages state the silence limit.
    std::string SilenceText() const;
    // "64 KiB/s": how messages state the least rate.
    std::string RateText() const;
    // When a frame of bytes that began at start must be complete (see ChannelOptions).
    Clock::time_point RateDeadline(Clock::time_point start, size_t bytes) const;
    // When the whole conversation must be over, and the failure once it is not.
    Clock::time_point LimitDeadline() const;
    Status LimitFailure() const;

private:
    struct Ready {
        bool in = false;
        bool out = false;
    };
    // Waits until in (when wantIn) or out (when wantOut) is ready, or deadline passes (both
    // false), calling the waiting callback about every 50 ms.
    Ready Await(bool wantIn, bool wantOut, Clock::time_point deadline);
    void CallWaitingWhenDue();
    // Reads what is there into the input buffer; false on a read error other than a retry
    // (which sets peerReset_). End of stream sets eof_.
    bool ReadAvailable();
    // Writes what the descriptor takes now; -1 with errno on failure.
    ssize_t WriteSome(const char* data, size_t size);
    // Records a failure of the stream (Receive fails with it from then on) or of sending.
    Status Fail(Status status);
    Status FailSending(Status status);
    void DropConsumedInput();
    // "12 of a frame's 10485760 bytes in 61.2 s, where ...": how fast a frame went.
    std::string SlowText(size_t done, size_t total, Clock::time_point start) const;

    int in_;
    int out_;
    bool inIsSocket_;
    bool outIsSocket_;
    std::string name_;
    ChannelOptions options_;

    std::string output_;  // queued bytes not yet written
    size_t outputSent_ = 0;
    std::string input_;  // bytes read and not yet handed out as frames
    size_t inputUsed_ = 0;
    bool eof_ = false;
    bool peerReset_ = false;
    bool peerStoppedReading_ = false;  // sending failed; what it sent may still be received
    bool sendingClosed_ = false;
    bool receivedAny_ = false;  // a byte arrived from the peer
    std::string sentLog_;       // what was written before it did
    Status broken_;             // once framing failed, the stream is out of step for good
    Status sendFailure_;
    Clock::time_point started_;       // when the conversation began
    Clock::time_point frameStarted_;  // when the first bytes of the frame being read arrived
    Clock::time_point lastWaitingCall_;
};

}  // namespace quorvel::replication::remote_detail
