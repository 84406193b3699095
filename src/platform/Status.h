// Status: the one error type that crosses the platform seam.
//
// Everything below the seam (the operating system, Qt, SQLite) reports failures through a Status
// that carries a human-readable message naming the path or object involved. Nothing above the
// seam sees errno or a raw SQLite result code. A default-constructed Status is success.
//
// A failure carries, apart from its words:
// - a code, the kind of failure, for callers that choose what to do or say by kind (never by
//   matching the text);
// - what the failed operation changed: unstated, nothing, or which files already committed their
//   part (an exchange that commits file by file);
// - which parts of its text are file names, so that a message made where a file has one name can
//   be shown where it has another (a replica on another machine) without editing the text.
// The text people read is put together once, by message().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

enum class StatusCode : uint8_t {
    kOk = 0,
    kOther = 1,            // a failure of none of the kinds below
    kNotFound = 2,         // no such file, replica or record
    kNotReplica = 3,       // a file that is no replica (or no database at all)
    kBusy = 4,             // another connection holds a lock that was waited for in vain
    kDamaged = 5,          // a file whose content does not read back whole
    kOtherSet = 6,         // two replicas of different sets
    kRefused = 7,          // a request refused on purpose (a table that changed, a record done)
    kPartlyCommitted = 8,  // some files committed their part before the failure
    kIo = 9,               // the operating system failed a read or write (a full disk among them)
    kReadOnly = 10,        // a file that may not be written
    kTimedOut = 11,        // a limit on time ran out
    kRemote = 12,          // the way to another machine, or the process there, failed
    kAlreadyDone = 13,     // what was asked had been done already
    kUnknownId = 14,       // no record or replica has the id given (or several match a prefix)
};

// What a failed operation changed.
enum class StatusChanges : uint8_t {
    kUnstated = 0,     // the message does not say
    kNothing = 1,      // nothing was changed
    kCommittedOn = 2,  // committedOn() already hold their part (each file consistent)
};

class Status {
public:
    // A stretch of a message: words, or the name of a file.
    struct Piece {
        std::string text;
        bool file = false;
        bool operator==(const Piece&) const = default;
    };

    Status() = default;

    static Status Ok() { return Status(); }
    static Status Error(std::string message) {
        return Status(StatusCode::kOther, Words(std::move(message)), 0);
    }
    // A failure of the operating system, with its error number (errno).
    static Status Error(std::string message, int systemError) {
        return Status(StatusCode::kIo, Words(std::move(message)), systemError);
    }
    static Status Error(StatusCode code, std::string message) {
        return Status(code, Words(std::move(message)), 0);
    }
    // "path: detail", with path marked as a file name.
    static Status InFile(StatusCode code, std::string path, std::string detail) {
        std::vector<Piece> pieces;
        pieces.push_back(Piece{std::move(path), true});
        pieces.push_back(Piece{": " + std::move(detail), false});
        return Status(code, std::move(pieces), 0);
    }
    // A failure whose text is pieces, in order.
    static Status Error(StatusCode code, std::vector<Piece> pieces) {
        return Status(code, std::move(pieces), 0);
    }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    StatusCode code() const { return failed_ ? code_ : StatusCode::kOk; }
    // The operating system's error number of the failure (ENOSPC, EACCES...), 0 when the
    // failure has none.
    int systemError() const { return systemError_; }

    // Empty for success; for a failure, a one-line description for people: its words, then what
    // it changed.
    std::string message() const {
        std::string m = detail();
        switch (changes_) {
            case StatusChanges::kUnstated:
                break;
            case StatusChanges::kNothing:
                m += "; nothing was changed";
                break;
            case StatusChanges::kCommittedOn: {
                std::string done;
                for (const std::string& p : committedOn_) done += (done.empty() ? "" : " and ") + p;
                m += "; " + done +
                     " already took part of the exchange (each file is consistent); the next "
                     "exchange completes it";
                break;
            }
        }
        return m;
    }
    // The words of the failure, without what it changed.
    std::string detail() const {
        std::string m;
        for (const Piece& p : pieces_) m += p.text;
        return m;
    }
    const std::vector<Piece>& pieces() const { return pieces_; }
    StatusChanges changes() const { return changes_; }
    const std::vector<std::string>& committedOn() const { return committedOn_; }

    // The same failure with another code.
    Status WithCode(StatusCode code) const {
        Status s = *this;
        if (s.failed_) s.code_ = code;
        return s;
    }
    // The same failure, saying that nothing was changed.
    Status NothingChanged() const {
        Status s = *this;
        if (s.failed_) {
            s.changes_ = StatusChanges::kNothing;
            s.committedOn_.clear();
        }
        return s;
    }
    // The same failure, saying that files already committed their part; its code becomes
    // kPartlyCommitted. No files: what it said before.
    Status CommittedOn(std::vector<std::string> files) const {
        Status s = *this;
        if (!s.failed_ || files.empty()) return s;
        s.changes_ = StatusChanges::kCommittedOn;
        s.committedOn_ = std::move(files);
        s.code_ = StatusCode::kPartlyCommitted;
        return s;
    }
    // The same failure, what it changed said as changes with files (as sent by another process).
    Status WithChanges(StatusChanges changes, std::vector<std::string> files) const {
        Status s = *this;
        if (!s.failed_) return s;
        s.changes_ = changes;
        s.committedOn_ =
            changes == StatusChanges::kCommittedOn ? std::move(files) : std::vector<std::string>{};
        return s;
    }
    // The same failure with words before or after its own (file names in them stay marked).
    Status Prefixed(std::string words) const {
        Status s = *this;
        if (s.failed_) s.pieces_.insert(s.pieces_.begin(), Piece{std::move(words), false});
        return s;
    }
    // file: the words are a file name.
    Status Suffixed(std::string words, bool file = false) const {
        Status s = *this;
        if (s.failed_) s.pieces_.push_back(Piece{std::move(words), file});
        return s;
    }
    // The same failure with the file path named name, in the words and in committedOn().
    Status Renaming(const std::string& path, const std::string& name) const {
        Status s = *this;
        for (Piece& p : s.pieces_)
            if (p.file && p.text == path) p.text = name;
        for (std::string& f : s.committedOn_)
            if (f == path) f = name;
        return s;
    }

private:
    Status(StatusCode code, std::vector<Piece> pieces, int systemError)
        : failed_(true), code_(code), pieces_(std::move(pieces)), systemError_(systemError) {}

    static std::vector<Piece> Words(std::string message) {
        std::vector<Piece> pieces;
        pieces.push_back(Piece{std::move(message), false});
        return pieces;
    }

    bool failed_ = false;
    StatusCode code_ = StatusCode::kOk;
    std::vector<Piece> pieces_;
    StatusChanges changes_ = StatusChanges::kUnstated;
    std::vector<std::string> committedOn_;
    int systemError_ = 0;
};

}  // namespace quorvel
