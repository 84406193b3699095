// Two channels joined in memory, and an exchange with a replica served by a thread of this
// process through them: the whole replica protocol without processes or ssh.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "replication/remote/Session.h"
#include "replication/remote/link/Channel.h"

namespace quorvel::replication::test {

// Passes frames between two threads through a pair of locked queues, each of which serves one
// direction. A QueueChannel pushes to its out queue and pops from its in queue, and closing it
// ends only the outgoing direction. ExchangeInProcess runs Serve on a second thread against one
// end while the caller drives the other, then closes its end and joins before reading the server's
// result.
class FrameQueue {
public:
    void Push(Frame f) {
        std::lock_guard<std::mutex> lock(m_);
        q_.push_back(std::move(f));
        cv_.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard<std::mutex> lock(m_);
        return closed_;
    }
    Status Pop(Frame* f, std::chrono::milliseconds silence) {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate absorbs spurious wakeups; false here means the whole silence passed with
        // neither a frame nor a close.
        if (!cv_.wait_for(lock, silence, [this] { return !q_.empty() || closed_; }))
            return Status::Error("the peer was silent");
        // Testing the queue rather than closed_ lets frames sent before Close still arrive: after
        // two pushes and a Close, two Pops succeed and the third fails.
        if (q_.empty()) return Status::Error("the peer went away");
        *f = std::move(q_.front());
        q_.pop_front();
        return Status::Ok();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Frame> q_;
    bool closed_ = false;
};

class QueueChannel : public Channel {
public:
    QueueChannel(std::shared_ptr<FrameQueue> in, std::shared_ptr<FrameQueue> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    ~QueueChannel() override { out_->Close(); }
    Status Send(const Frame& frame) override {
        out_->Push(frame);
        return Status::Ok();
    }
    Status Flush() override { return Status::Ok(); }
    Status Receive(Frame* frame) override { return in_->Pop(frame, std::chrono::seconds(30)); }
    Status Close() override {
        out_->Close();
        return Status::Ok();
    }

private:
    std::shared_ptr<FrameQueue> in_, out_;
};

inline std::pair<std::unique_ptr<QueueChannel>, std::unique_ptr<QueueChannel>> MakeChannelPair() {
    auto ab = std::make_shared<FrameQueue>(), ba = std::make_shared<FrameQueue>();
    // The queues are crossed, so what one end sends is what the other receives.
    return {std::make_unique<QueueChannel>(ba, ab), std::make_unique<QueueChannel>(ab, ba)};
}

// One exchange of local with the replica at farPath, served by a thread as "serve" would.
inline Status ExchangeInProcess(const std::string& local, const std::string& farPath,
                                bool localIsSource, ExchangeStats* stats,
                                const ExchangeOptions& options = {}, Status* farStatus = nullptr) {
    auto [near, far] = MakeChannelPair();
    Status served;
    std::thread server([&, ch = far.get()] {
        served = Serve(farPath, *ch);
        // Wakes a caller still waiting in Receive as soon as Serve returns, instead of after 30
        // seconds.
        ch->Close();
    });
    Status st = ExchangeOverChannel(local, "far:" + farPath, *near, localIsSource, options, stats);
    // Must precede the join: if the exchange stopped early, Serve may still be waiting for a
    // frame.
    near->Close();
    server.join();
    // The server thread writes served, so it is read only after the join.
    if (farStatus) *farStatus = served;
    return st;
}

}  // namespace quorvel::replication::test
