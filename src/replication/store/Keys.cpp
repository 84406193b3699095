/*
 * Decides whether two keys are the same, once in memory and once as SQL text, both under the
 * collations in def.key_collation. SameKey walks the key columns and hands each pair to
 * SameKeyValue, which folds text through Collated before comparing bytes, while SameKeySql and
 * KeyChangedSql build conditions that leave the decision to SQLite. SameKey and SameKeySql must
 * agree, so a change to one belongs in the other too.
 */
#include "replication/store/Keys.h"

#include <sqlite3.h>

#include <string_view>

namespace quorvel::replication {

namespace {

// Text as the collation compares it: NOCASE folds ASCII letters, RTRIM drops trailing spaces.
std::string Collated(const std::string& collation, std::string_view text) {
    std::string s(text);
    if (collation == "NOCASE") {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else if (collation == "RTRIM") {
        while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    return s;
}

}  // namespace

bool SameKeyValue(const TableDef& def, size_t k, const Value& a, const Value& b) {
    // Integers and reals compare by value, as SQLite compares them; other classes never match
    // across classes.
    const bool aNum = a.type == SQLITE_INTEGER || a.type == SQLITE_FLOAT;
    const bool bNum = b.type == SQLITE_INTEGER || b.type == SQLITE_FLOAT;
    if (aNum && bNum) {
        if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i == b.i;
        // A double would round integers past 2^53, making 9007199254740993 equal to
        // 9007199254740992.0; where long double is wider, the integer keeps its last digits.
        const long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.i) : a.d;
        const long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.i) : b.d;
        return x == y;
    }
    // NULL is no key value (SQL's = never matches it), as in SameKeySql.
    if (a.type != b.type || a.type == SQLITE_NULL) return false;
    if (a.type != SQLITE_TEXT) return a.s == b.s;
    const std::string& coll = k < def.key_collation.size() ? def.key_collation[k] : "BINARY";
    return Collated(coll, a.s) == Collated(coll, b.s);
}

bool SameKey(const TableDef& def, const Row& a, const Row& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!SameKeyValue(def, k, a[k], b[k])) return false;
    return true;
}

std::string SameKeySql(const TableDef& def, const std::string& x, const std::string& y) {
    std::string s;
    for (size_t k = 0; k < def.key.size(); ++k) {
        const std::string col = sql::Ident(def.columns[def.key[k]].name);
        // COLLATE binds to the right operand alone, yet an explicit collation there governs the
        // comparison, ahead of the one the left column declares.
        s += (k ? " AND " : "") + x + col + " = " + y + col + " COLLATE " + def.key_collation[k];
    }
    return s;
}

std::string KeyChangedSql(const TableDef& def, const std::string& x, const std::string& y) {
    std::string s;
    for (size_t k = 0; k < def.key.size(); ++k) {
        const std::string col = sql::Ident(def.columns[def.key[k]].name);
        // IS NOT yields true or false even for NULL: NULL to 'a' is a change, NULL to NULL is
        // none. Under NOCASE, 'Ab' to 'aB' is none either.
        s +=
            (k ? " OR " : "") + x + col + " IS NOT " + y + col + " COLLATE " + def.key_collation[k];
    }
    return s;
}

}  // namespace quorvel::replication
