// JSON output of the replica tool: a small writer and the documents of "status --json" and
// "conflicts --json". The shapes are described in the tool's manual page; a change to them
// raises kJsonFormat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "replication/Replica.h"

namespace quorvel::replica_tool {

inline constexpr int kJsonFormat = 1;

// Writes one JSON document, two spaces of indent a level. A container begun inline stays on one
// line. Strings are written as UTF-8; bytes that are not valid UTF-8 become U+FFFD.
class JsonWriter {
public:
    void BeginObject(bool inlined = false) { Open('{', inlined); }
    void EndObject() { Close('}'); }
    void BeginArray(bool inlined = false) { Open('[', inlined); }
    void EndArray() { Close(']'); }
    // The name of the next member of the object being written.
    void Key(std::string_view name);

    void String(std::string_view text);
    void Int(int64_t n);
    // A finite real in its shortest exact form, always with a "." or an exponent; an infinite
    // one as the string "Infinity" or "-Infinity"; NaN (which SQLite never stores) as null.
    void Real(double d);
    void Bool(bool b);
    void Null();
    // A text member, or null when the text is empty.
    void StringOrNull(std::string_view text);

    // The document, ended by a line feed.
    std::string Finish() const { return out_ + "\n"; }

private:
    struct Level {
        bool inlined;
        bool empty = true;
    };
    void Open(char bracket, bool inlined);
    void Close(char bracket);
    void BeforeValue();

    std::string out_;
    std::vector<Level> levels_;
    bool afterKey_ = false;
};

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view bytes);
std::string Base64(std::string_view bytes);

// A value with its storage class: {"type": "integer", "value": 1}, {"type": "blob", "size": 2,
// "base64": "AAE="}, and so on.
void WriteValue(JsonWriter& w, const replication::Value& v);

std::string StatusJson(const std::string& path, const replication::ReplicaStatus& status);
std::string ConflictsJson(const std::string& path,
                          const std::vector<replication::ConflictDetail>& conflicts);

}  // namespace quorvel::replica_tool
