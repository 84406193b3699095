/*
 * Turns a replica's status or its conflicts into JSON text, built up in one string and returned
 * whole. The document functions call the writer in the order the members are to appear, and every
 * value passes through one place that decides on commas, line breaks and indent from a stack of
 * open containers. Nothing checks the nesting: callers must pair each begin with its end and write
 * a key before each value in an object. String output and the validity test share one UTF-8
 * decoder, so text gets an extra base64 member exactly when replacement characters were put into
 * it.
 */
#include "replication/tool/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel::replica_tool {

using replication::ConflictDetail;
using replication::ConflictVersion;
using replication::ReplicaStatus;
using replication::Value;

namespace {

// SQLite's storage classes, as Value::type holds them.
constexpr int kInteger = 1, kReal = 2, kText = 3, kBlob = 4;

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when there is none.
size_t Utf8SequenceLength(std::string_view s) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bound is tested before the byte is read, so a sequence cut off at the end of s counts as
    // malformed instead of reading past it.
    auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // Reads the first byte unchecked: s must not be empty. Both callers loop only while bytes
    // remain.
    unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of characters below
    // 0x80. For example, C3 A9 gives 2, while C3 alone gives 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        unsigned char b1 = byte(1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        unsigned char b1 = byte(1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    // Reached by a stray continuation byte (80 to BF), by C0 and C1, and by F5 and above, none of
    // which can start a sequence.
    return 0;
}

}  // namespace

// Steps from one sequence to the next and stops at the first malformed one. Empty input is valid.
bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = Utf8SequenceLength(bytes.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string Base64(std::string_view bytes) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4
    // = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into 24 bits, then cuts them into four 6-bit indexes. The
        // unsigned casts keep bytes from 0x80 up from being sign-extended over their neighbours.
        // The two bytes 00 01 make 0x000100, whose indexes 0, 0 and 4 give "AAE", and "=" stands
        // for the absent third byte.
        uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

void JsonWriter::Open(char bracket, bool inlined) {
    // Must run before the new level is pushed, so that the comma and indent are those of the
    // surrounding container.
    BeforeValue();
    out_ += bracket;
    // Inside an inline container everything stays inline.
    levels_.push_back({inlined || (!levels_.empty() && levels_.back().inlined)});
}

void JsonWriter::Close(char bracket) {
    // Needs an open container, as back() on an empty stack is undefined. Popping first makes the
    // indent that of the parent, which lines the closing bracket up with the line that opened it.
    // An empty container closes at once, as "[]" or "{}".
    Level level = levels_.back();
    levels_.pop_back();
    if (!level.empty && !level.inlined) out_ += "\n" + std::string(2 * levels_.size(), ' ');
    out_ += bracket;
}

// Writes what separates a value from the one before it. A value after a key gets nothing, since
// the key already took the separator, and neither does the outermost value. Otherwise, in an
// object one level deep, the first member is preceded by a line feed and two spaces, and later
// ones by a comma as well; an inline container gets only ", " between members.
void JsonWriter::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += level.inlined ? ", " : ",";
    if (!level.inlined) out_ += "\n" + std::string(2 * levels_.size(), ' ');
    level.empty = false;
}

void JsonWriter::Key(std::string_view name) {
    // The name is written as a value while afterKey_ is still false, so it gets the member's comma
    // and indent. Setting the flag earlier would drop them.
    String(name);
    out_ += ": ";
    afterKey_ = true;
}

void JsonWriter::String(std::string_view text) {
    BeforeValue();
    out_ += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = Utf8SequenceLength(text.substr(i));
        // Skips one byte, not the whole broken sequence, so decoding resumes at the next possible
        // start: E2 82 followed by "A" gives two replacement characters and then the "A".
        if (n == 0) {
            out_ += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        if (n > 1) {
            out_.append(text.substr(i, n));
        } else if (c == '"' || c == '\\') {
            out_ += '\\';
            out_ += static_cast<char>(c);
        } else if (c == '\n') {
            out_ += "\\n";
        } else if (c == '\r') {
            out_ += "\\r";
        } else if (c == '\t') {
            out_ += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out_ += buf;
        } else {
            out_ += static_cast<char>(c);
        }
        i += n;
    }
    out_ += '"';
}

void JsonWriter::Int(int64_t n) {
    BeforeValue();
    out_ += std::to_string(n);
}

void JsonWriter::Real(double d) {
    BeforeValue();
    if (std::isnan(d)) {
        out_ += "null";
    } else if (std::isinf(d)) {
        // JSON has no infinity; parsers refuse the number forms for it. A string that
        // JavaScript's Number() and Python's float() read back as the infinity.
        out_ += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        char buf[40];
        auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;  // shortest form that reads back
        // to_chars writes no terminating zero, so the length comes from the end pointer. With the
        // suffix below, 7 is written as 7.0, while 0.5 and 1e+30 are left as they are.
        std::string_view text(buf, static_cast<size_t>(end - buf));
        out_.append(text);
        // A real stays a real to parsers that tell 7 from 7.0.
        if (text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    }
}

void JsonWriter::Bool(bool b) {
    BeforeValue();
    out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
}

void JsonWriter::StringOrNull(std::string_view text) {
    if (text.empty()) {
        Null();
    } else {
        String(text);
    }
}

// Writes the value as an inline object whose "type" comes first and decides which members follow.
void WriteValue(JsonWriter& w, const Value& v) {
    w.BeginObject(true);
    w.Key("type");
    switch (v.type) {
        case kInteger:
            w.String("integer");
            w.Key("value");
            w.Int(v.i);
            break;
        case kReal:
            w.String("real");
            w.Key("value");
            w.Real(v.d);
            break;
        case kText:
            w.String("text");
            w.Key("value");
            w.String(v.s);
            // Text that is not valid UTF-8 cannot be a JSON string as it is: its exact bytes too.
            if (!IsValidUtf8(v.s)) {
                w.Key("base64");
                w.String(Base64(v.s));
            }
            break;
        case kBlob:
            w.String("blob");
            w.Key("size");
            // The size counts the raw bytes, not the base64 characters.
            w.Int(static_cast<int64_t>(v.s.size()));
            w.Key("base64");
            w.String(Base64(v.s));
            break;
        default:
            // Takes NULL and any type number not listed above; the object then has no "value"
            // member.
            w.String("null");
    }
    w.EndObject();
}

std::string StatusJson(const std::string& path, const ReplicaStatus& s) {
    JsonWriter w;
    w.BeginObject();
    w.Key("format");
    w.Int(kJsonFormat);
    w.Key("file");
    w.String(path);
    w.Key("replica_set");
    w.String(s.set_id);
    w.Key("replica");
    w.String(s.replica_id);
    w.Key("journal_mode");
    w.String(s.journal_mode);
    w.Key("tables");
    w.BeginArray();
    for (const auto& t : s.tables) {
        // Inline, so each table takes one line of the document although the array around it is
        // spread out.
        w.BeginObject(true);
        w.Key("name");
        w.String(t.name);
        w.Key("rows");
        w.Int(t.rows);
        w.EndObject();
    }
    w.EndArray();
    w.Key("peers");
    w.BeginArray();
    for (const auto& p : s.peers) {
        w.BeginObject(true);
        w.Key("replica");
        w.String(p.replica_id);
        w.Key("lacks");
        w.Int(p.missing);
        w.EndObject();
    }
    w.EndArray();
    w.Key("unexchanged_local_changes");
    w.Int(s.unexchanged_local_changes);
    w.Key("conflicts");
    w.Int(s.conflicts);
    w.Key("resolved_conflicts");
    // Null keeps a count that is not available apart from a real 0.
    if (s.resolved_conflicts < 0)
        w.Null();
    else
        w.Int(s.resolved_conflicts);
    w.EndObject();
    return w.Finish();
}

namespace {

// Writes one side of conflict c: v is its winner or its loser, and c supplies the column names
// that both sides share.
void WriteVersion(JsonWriter& w, const ConflictDetail& c, const ConflictVersion& v) {
    w.BeginObject();
    w.Key("replica");
    w.StringOrNull(v.replica);
    w.Key("time");
    w.StringOrNull(v.time);
    w.Key("deleted");
    w.Bool(v.deleted);
    w.Key("row");
    // The size check also guards the indexing of c.columns below. Three values against two column
    // names give a null row instead of values under wrong names; "deleted" tells a reader which of
    // the two cases a null row is.
    if (v.deleted || v.row.size() != c.columns.size()) {
        w.Null();
    } else {
        w.BeginObject();
        for (size_t i = 0; i < v.row.size(); ++i) {
            w.Key(c.columns[i]);
            WriteValue(w, v.row[i]);
        }
        w.EndObject();
    }
    w.EndObject();
}

}  // namespace

std::string ConflictsJson(const std::string& path, const std::vector<ConflictDetail>& conflicts) {
    JsonWriter w;
    w.BeginObject();
    w.Key("format");
    w.Int(kJsonFormat);
    w.Key("file");
    w.String(path);
    w.Key("conflicts");
    w.BeginArray();
    for (const ConflictDetail& c : conflicts) {
        w.BeginObject();
        w.Key("id");
        w.String(c.id);
        w.Key("table");
        w.String(c.table);
        w.Key("key");
        // The key is an array because it may hold several values, and being inline it keeps the
        // value objects inside it on the same line.
        w.BeginArray(true);
        for (const Value& v : c.key) WriteValue(w, v);
        w.EndArray();
        w.Key("columns");
        w.BeginArray(true);
        for (const std::string& col : c.columns) w.String(col);
        w.EndArray();
        w.Key("winner");
        WriteVersion(w, c, c.winner);
        w.Key("loser");
        WriteVersion(w, c, c.loser);
        w.Key("reason");
        w.String(c.reason);
        w.Key("detected");
        w.StringOrNull(c.detected);
        w.Key("readable");
        w.Bool(c.readable);
        w.Key("resolved");
        // An empty resolution means unresolved and gives null, so a reader can test this one
        // member instead of looking for missing ones.
        if (c.resolution.empty()) {
            w.Null();
        } else {
            w.BeginObject(true);
            w.Key("how");
            w.String(c.resolution);
            w.Key("by");
            w.StringOrNull(c.resolved_by);
            w.Key("time");
            w.StringOrNull(c.resolved_time);
            w.EndObject();
        }
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return w.Finish();
}

}  // namespace quorvel::replica_tool
