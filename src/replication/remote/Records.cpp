/*
 * Turns a replica's status, the request for a conflict listing, conflict records and detailed
 * conflicts into frames and back. Fields carry no names or tags, so each decoder must read in
 * exactly the order its encoder wrote, and the two have to be changed together. Status and
 * conflict records are made printable as they arrive, while details keep their exact contents. A
 * decoder that returns false may leave its output partly filled, so the result is usable only on
 * true.
 */
#include "replication/remote/Records.h"

namespace quorvel::replication {

namespace {

// A list is at most as long as the bytes that carry it.
bool Count(PayloadReader& r, const Frame& f, uint64_t* n) {
    // Callers resize a vector to n before reading its items, so this bound keeps a short frame
    // from demanding a huge allocation: a payload of 40 bytes cannot announce 41 tables.
    return r.Varint(n) && *n <= f.payload.size();
}

// This array is the one place that sets the order of a record's fields, for encoding, decoding and
// cleaning alike. The null pointer past the last entry, at index 14, ends the callers' loops.
// Adding, removing or moving an entry changes the frame, and the decoder requires every field.
std::string* ConflictFields(ConflictRecord& c, size_t i) {
    std::string* fields[] = {&c.id,          &c.table,          &c.key,           &c.winner,
                             &c.loser,       &c.winner_replica, &c.loser_replica, &c.winner_time,
                             &c.loser_time,  &c.detected_time,  &c.reason,        &c.resolution,
                             &c.resolved_by, &c.resolved_time};
    return i < std::size(fields) ? fields[i] : nullptr;
}

}  // namespace

Frame EncodeStatus(const ReplicaStatus& s, bool withResolved) {
    PayloadWriter w;
    w.Bytes(s.set_id).Bytes(s.replica_id).Bytes(s.journal_mode).Varint(s.tables.size());
    for (const TableCount& t : s.tables) w.Bytes(t.name).Int(t.rows);
    w.Varint(s.peers.size());
    for (const PeerLag& p : s.peers) w.Bytes(p.replica_id).Int(p.missing);
    w.Int(s.unexchanged_local_changes).Int(s.conflicts);
    // Has to stay last: the decoder learns whether the count was sent from whether bytes remain.
    if (withResolved) w.Int(s.resolved_conflicts);
    return Frame{kStatus, w.Take()};
}

bool DecodeStatus(const Frame& f, ReplicaStatus* s) {
    *s = ReplicaStatus{};
    PayloadReader r(f.payload);
    uint64_t n = 0;
    if (f.type != kStatus || !r.Bytes(&s->set_id) || !r.Bytes(&s->replica_id) ||
        !r.Bytes(&s->journal_mode) || !Count(r, f, &n))
        return false;
    s->tables.resize(n);
    for (TableCount& t : s->tables)
        if (!r.Bytes(&t.name) || !r.Int(&t.rows)) return false;
    if (!Count(r, f, &n)) return false;
    s->peers.resize(n);
    for (PeerLag& p : s->peers)
        if (!r.Bytes(&p.replica_id) || !r.Int(&p.missing)) return false;
    if (!r.Int(&s->unexchanged_local_changes) || !r.Int(&s->conflicts)) return false;
    // A far side of an older version counts every kept conflict and not the resolved ones.
    s->resolved_conflicts = -1;
    // Accepts either nothing more or exactly one further integer; a missing count leaves the -1 in
    // place, which differs from a real count of 0.
    if (!r.AtEnd() && (!r.Int(&s->resolved_conflicts) || !r.AtEnd())) return false;
    // What is shown as text: a name with a line break or an escape sequence must not forge a
    // line of the report or reach the terminal.
    for (std::string* text : {&s->set_id, &s->replica_id, &s->journal_mode})
        *text = Printable(*text);
    for (TableCount& t : s->tables) t.name = Printable(t.name);
    for (PeerLag& p : s->peers) p.replica_id = Printable(p.replica_id);
    return true;
}

Frame EncodeListing(const ConflictListing& how) {
    PayloadWriter w;
    // Both flags travel as 0 or 1, and the decoder takes any non-zero number as true.
    w.Varint(how.full_values).Varint(how.include_resolved);
    return Frame{kConflicts, w.Take()};
}

bool DecodeListing(const Frame& f, ConflictListing* how) {
    PayloadReader r(f.payload);
    uint64_t full = 0, all = 0;
    if (!r.Varint(&full) || !r.Varint(&all) || !r.AtEnd()) return false;
    how->full_values = full != 0;
    how->include_resolved = all != 0;
    return true;
}

Frame EncodeConflict(const ConflictRecord& record) {
    // ConflictFields hands out pointers that can be written through, so it needs a copy of the
    // const record.
    ConflictRecord c = record;
    PayloadWriter w;
    for (size_t i = 0; std::string* field = ConflictFields(c, i); ++i) w.Bytes(*field);
    return Frame{kConflicts, w.Take()};
}

bool DecodeConflict(const Frame& f, ConflictRecord* c) {
    *c = ConflictRecord{};
    PayloadReader r(f.payload);
    if (f.type != kConflicts) return false;
    for (size_t i = 0; std::string* field = ConflictFields(*c, i); ++i)
        if (!r.Bytes(field)) return false;
    // The record is text to be shown (the exact values travel as details).
    for (size_t i = 0; std::string* field = ConflictFields(*c, i); ++i) *field = Printable(*field);
    // Checked after the fields were read and cleaned, so a frame with trailing bytes fails
    // although *c is already filled.
    return r.AtEnd();
}

namespace {

// Used for the winner and the loser alike; GetVersion must mirror this order.
void PutVersion(PayloadWriter& w, const ConflictVersion& v) {
    w.Varint(v.deleted).Row(v.row).Bytes(v.replica).Bytes(v.time);
}

bool GetVersion(PayloadReader& r, const Frame& f, ConflictVersion* v) {
    uint64_t deleted = 0;
    if (!r.Varint(&deleted) || !r.Row(&v->row, f.payload.size())) return false;
    v->deleted = deleted != 0;
    return r.Bytes(&v->replica) && r.Bytes(&v->time);
}

}  // namespace

// The column names come first, then the key and the two versions, each a row of values. The
// resolution fields are written even for an unresolved conflict, because the decoder requires
// them.
Frame EncodeDetail(const ConflictDetail& c) {
    PayloadWriter w;
    w.Bytes(c.id).Bytes(c.table).Varint(c.columns.size());
    for (const std::string& col : c.columns) w.Bytes(col);
    w.Row(c.key);
    PutVersion(w, c.winner);
    PutVersion(w, c.loser);
    w.Bytes(c.reason).Bytes(c.detected).Varint(c.readable);
    w.Bytes(c.resolution).Bytes(c.resolved_by).Bytes(c.resolved_time);
    return Frame{kDetails, w.Take()};
}

// Nothing here passes through Printable, since the values must arrive exactly as stored. Code that
// shows them as plain text has to escape them itself.
bool DecodeDetail(const Frame& f, ConflictDetail* c) {
    *c = ConflictDetail{};
    PayloadReader r(f.payload);
    uint64_t n = 0, readable = 0;
    if (f.type != kDetails || !r.Bytes(&c->id) || !r.Bytes(&c->table) || !Count(r, f, &n))
        return false;
    c->columns.resize(n);
    for (std::string& col : c->columns)
        if (!r.Bytes(&col)) return false;
    if (!r.Row(&c->key, f.payload.size()) || !GetVersion(r, f, &c->winner) ||
        !GetVersion(r, f, &c->loser) || !r.Bytes(&c->reason) || !r.Bytes(&c->detected) ||
        !r.Varint(&readable))
        return false;
    c->readable = readable != 0;
    return r.Bytes(&c->resolution) && r.Bytes(&c->resolved_by) && r.Bytes(&c->resolved_time) &&
           r.AtEnd();
}

}  // namespace quorvel::replication
