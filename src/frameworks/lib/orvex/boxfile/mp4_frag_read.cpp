// Reading fragmented files: every complete moof is indexed when the file
// is opened and its samples become the sample tables of their trak, so the
// progressive reader's lookups, checks and cursors serve both forms.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <new>
#include <unistd.h>
#include <vector>

#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_read.h"

// Turns the fragments of an opened file into ordinary sample tables. mp4__frag_load() does nothing
// unless the moov has an mvex; otherwise index_file() sets up one track_state per trak, loads the
// samples the moov holds, then walks the top-level boxes and hands each moof to
// indexer::parse_moof(), which appends to those states. After the walk write_tables() replaces the
// tables of each trak that got fragment samples, and the headers' durations are raised. Samples
// are appended in file order, so the moov's must be loaded before the first moof. What stays
// behind is this struct, owned by the file: a start time per rewritten trak and whether the file
// ends early.
struct mp4__frag_index {
    struct base {
        const mp4_box *trak;
        // Decode time of the track's first sample. The sample tables count from 0, so this is what
        // has to be added to their times; it stays 0 when the moov held the first samples or no
        // tfdt came with them.
        uint64_t dts;
    };
    std::vector<base> bases;
    bool cut = false;
};

namespace {

constexpr uint64_t k_max_moof = 64u << 20; // a moof is a few KiB; more is hostile

// Needs a variable moof_pos in scope where it is used, which is why index_file() keeps a copy of
// its position under that name.
#define MP4__FRAG_BAD(fmt, ...)                                                                                \
    MP4__ERR(mp4__log_tree, "err: mp4_frag_index() stops at the fragment at offset[%llu] because " fmt ". %s:%d.\n", \
             static_cast<unsigned long long>(moof_pos) __VA_OPT__(, ) __VA_ARGS__)

// A view that owns nothing. During indexing it points into index_file()'s body buffer, which the
// next moof overwrites.
struct span {
    const uint8_t *p;
    uint64_t n;
};

// What a sample gets when its trun does not say: filled from the track's trex, then overridden for
// one traf by its tfhd.
struct defaults {
    uint32_t duration = 0, size = 0, flags = 0;
};

// One track's samples as they are gathered.
struct track_state {
    mp4_box *trak = nullptr;
    uint32_t id = 0;
    defaults trex;
    std::vector<uint32_t> sizes;
    std::vector<std::pair<uint64_t, uint32_t>> chunks; // offset, samples
    std::vector<std::pair<uint32_t, uint32_t>> stts;   // count, delta
    std::vector<uint32_t> sync;                        // 1-based
    std::vector<std::pair<uint32_t, int64_t>> ctts;    // count, offset
    bool any_cto = false, neg_cto = false;
    // A sample that starts exactly here continues the chunk; any other offset opens a new one.
    uint64_t chunk_end = 0; // of the last chunk's data
    // Start of the first sample and end of the last, in the track's time scale. end - base is the
    // length of the media.
    uint64_t base = 0, end = 0;
    bool fragmented = false; // has samples from a moof
    uint32_t count() const { return static_cast<uint32_t>(sizes.size()); }

    // Appends one sample and keeps the lists run-length coded as the boxes want them: deltas 512,
    // 512, 600 become {2,512}, {1,600}. A sample of 200 bytes at 1000 followed by one at 1200
    // shares its chunk, unless new_chunk forces a split.
    void add(uint64_t offset, uint32_t size, uint32_t delta, bool is_sync, int64_t cto, bool new_chunk) {
        if (new_chunk || chunks.empty() || offset != chunk_end) chunks.push_back({offset, 0});
        chunks.back().second += 1;
        chunk_end = offset + size;
        sizes.push_back(size);
        if (!stts.empty() && stts.back().second == delta) stts.back().first += 1;
        else stts.push_back({1, delta});
        // The size is already pushed, so count() is this sample's own number, counted from 1.
        if (is_sync) sync.push_back(count());
        if (cto) any_cto = true;
        if (cto < 0) neg_cto = true;
        // Zero offsets are gathered too, because only at the end is it known from any_cto whether
        // the track needs the table; by then earlier samples must have their entries.
        if (!ctts.empty() && ctts.back().second == cto) ctts.back().first += 1;
        else ctts.push_back({1, cto});
        end += delta;
    }
    // Makes the last sample last until t, a fragment's tfdt: a writer gives
    // the last sample of a fragment the duration it expects, the next tfdt
    // tells the true one. A tfdt before the last sample starts is not
    // followed.
    bool stretch_to(uint64_t t) {
        // With three samples of 1000 (end 3000) and t = 3200, the last one starts at 2000 and gets
        // 1200: the runs become {2,1000}, {1,1200} and end 3200. A t of 2500 shortens it to 500 in
        // the same way.
        if (t == end || stts.empty()) return true;
        const uint64_t last_start = end - stts.back().second;
        if (t <= last_start) return true;
        const uint64_t delta = t - last_start;
        // An stts delta has 32 bits; the caller reports a longer gap and stops the indexing.
        if (delta > UINT32_MAX) return false;
        // The last run may cover many samples, so one is taken off it and gets a run of its own; a
        // run left with none must not stay in the table.
        if (--stts.back().first == 0) stts.pop_back();
        stts.push_back({1, static_cast<uint32_t>(delta)});
        end = t;
        return true;
    }
};

// A sample held back until the walk over its moof has succeeded, so that a fragment found cut on
// the way adds none of its samples to the tracks.
struct pending {
    size_t track;
    uint64_t offset;
    uint32_t size, duration;
    bool sync;
    int64_t cto;
    // Makes each trun begin a chunk of its own, even where its data adjoins the run before.
    bool first_of_run;
};

// One traf: which track it belongs to, its start time, and its slice of the pending list.
struct frag_dt {
    size_t track;
    bool has_tfdt;
    uint64_t tfdt;
    size_t first, count; // of pending
};

// The bytes after the 12 of size, type, version and flags. A box without data counts as 0, so
// callers need a single comparison before they read.
uint64_t payload(const mp4_box *b) { return b->size >= 12 && b->data ? b->size - 12 : 0; }

// Version 1 stores the two times before the ID in 8 bytes each, so the ID sits at 16 instead of 8.
// A missing or short tkhd gives 0.
uint32_t track_id(const mp4_box *trak) {
    const mp4_box *tkhd = mp4_find_box(trak, "tkhd");
    if (!tkhd) return 0;
    const uint32_t v = tkhd->version_flags >> 24;
    const uint64_t need = v == 1 ? 20 : 12;
    if (payload(tkhd) < need) return 0;
    return mp4__get_u32(tkhd->data + (v == 1 ? 16 : 8));
}

// Children of a region, one at a time; false at the end or on a bad size.
struct walker {
    span s;
    uint64_t at = 0;
    bool bad = false;
    // Gives the body without its header and a pointer to the four type characters, which have no
    // terminator, hence the memcmp() in the callers. After false, bad tells a broken box from a
    // normal end.
    bool next(span &body, const char *&type) {
        if (at >= s.n) return false;
        if (s.n - at < 8) {
            bad = true;
            return false;
        }
        // A size of 1 means that the real size follows the type in 8 bytes, which makes the header
        // 16 bytes long.
        uint64_t size = mp4__get_u32(s.p + at), head = 8;
        if (size == 1) {
            if (s.n - at < 16) {
                bad = true;
                return false;
            }
            size = mp4__get_u64(s.p + at + 8);
            head = 16;
        }
        // Comparing with what is left, not adding to at, cannot overflow, and it keeps at from
        // passing s.n. A size below the header, 0 included, is refused, so each step moves
        // forward.
        if (size < head || size > s.n - at) {
            bad = true;
            return false;
        }
        type = reinterpret_cast<const char *>(s.p + at + 4);
        body = {s.p + at + head, size - head};
        at += size;
        return true;
    }
};

// cut means that sample data lies outside the file, bad that the fragment contradicts itself or
// breaks a limit. Both end the indexing and keep the earlier fragments, but only cut is recorded
// in the index.
enum class verdict { ok, cut, bad };

struct indexer {
    mp4_file *file;
    std::vector<track_state> tracks;
    uint64_t file_size = 0;
    uint64_t budget = 0; // samples the file can still hold (one byte each at least)

    // Also gives the position in tracks, which the pending samples store; k means nothing when
    // null is returned. The first track with the ID wins.
    track_state *by_id(uint32_t id, size_t &k) {
        for (k = 0; k < tracks.size(); ++k)
            if (tracks[k].id == id) return &tracks[k];
        return nullptr;
    }

    // Works in two passes. The first walks the trafs and only fills samples and dts, so a return
    // from it leaves the tracks untouched; the second appends to the tracks, where the start times
    // are checked against what they already hold.
    verdict parse_moof(uint64_t moof_pos, span moof) {
        std::vector<pending> samples;
        std::vector<frag_dt> dts;
        walker w{moof};
        span body;
        const char *type;
        // Where a traf's data starts when its tfhd gives no base: at the moof for the first traf,
        // after the data of the traf before for later ones.
        uint64_t prev_traf_end = moof_pos;
        bool first_traf = true;
        // Samples counted in this moof so far. They are taken from budget only when the fragment
        // is accepted.
        uint64_t used = 0;
        while (w.next(body, type)) {
            if (std::memcmp(type, "traf", 4) != 0) continue;
            walker tw{body};
            span b;
            const char *t;
            size_t k = 0;
            track_state *ts = nullptr;
            defaults d;
            uint64_t base = 0, cursor = 0;
            bool have_tfhd = false, have_tfdt = false;
            uint64_t tfdt = 0;
            const size_t first = samples.size();
            while (tw.next(b, t)) {
                if (std::memcmp(t, "tfhd", 4) == 0) {
                    if (b.n < 8) {
                        MP4__FRAG_BAD("its tfhd is too short");
                        return verdict::bad;
                    }
                    const uint32_t flags = mp4__get_u32(b.p) & 0xFFFFFF;
                    // The optional fields lie one after another in flag order, so their sum is the
                    // least length: flags 0x28 need 8 + 4 + 4 = 16 bytes. Checked once here, the
                    // reads below need no test of their own.
                    const uint64_t need = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0) +
                                          (flags & 0x10 ? 4 : 0) + (flags & 0x20 ? 4 : 0);
                    if (b.n < need) {
                        MP4__FRAG_BAD("its tfhd is shorter than its flags say");
                        return verdict::bad;
                    }
                    ts = by_id(mp4__get_u32(b.p + 4), k);
                    if (!ts) break; // a track the moov does not have: ignored
                    d = ts->trex;
                    const uint8_t *p = b.p + 8;
                    // Flag 0x020000 makes the moof's start the base for any traf; an explicit
                    // offset, flag 0x1, overrides both choices in the next line.
                    base = first_traf || (flags & 0x020000) ? moof_pos : prev_traf_end;
                    if (flags & 0x1) base = mp4__get_u64(p), p += 8;
                    // The sample description index is passed over; write_tables() gives each chunk
                    // description 1.
                    if (flags & 0x2) p += 4;
                    if (flags & 0x8) d.duration = mp4__get_u32(p), p += 4;
                    if (flags & 0x10) d.size = mp4__get_u32(p), p += 4;
                    if (flags & 0x20) d.flags = mp4__get_u32(p);
                    cursor = base;
                    have_tfhd = true;
                } else if (std::memcmp(t, "tfdt", 4) == 0 && have_tfhd) {
                    // A body too short to hold a version is taken as version 0 and then fails the
                    // length test below.
                    const uint32_t v = b.n >= 4 ? b.p[0] : 0;
                    if (b.n < (v == 1 ? 12u : 8u) || v > 1) {
                        MP4__FRAG_BAD("its tfdt is too short or of an unknown version");
                        return verdict::bad;
                    }
                    tfdt = v == 1 ? mp4__get_u64(b.p + 4) : mp4__get_u32(b.p + 4);
                    have_tfdt = true;
                } else if (std::memcmp(t, "trun", 4) == 0 && have_tfhd) {
                    if (b.n < 8) {
                        MP4__FRAG_BAD("its trun is too short");
                        return verdict::bad;
                    }
                    const uint32_t v = b.p[0];
                    const uint32_t flags = mp4__get_u32(b.p) & 0xFFFFFF;
                    const uint64_t n = mp4__get_u32(b.p + 4);
                    const uint8_t *p = b.p + 8;
                    uint64_t left = b.n - 8;
                    // The data offset and the first sample's flags stand once, before the entries,
                    // so they are taken off before the entries are counted.
                    const uint64_t fixed = (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
                    if (left < fixed) {
                        MP4__FRAG_BAD("its trun is shorter than its flags say");
                        return verdict::bad;
                    }
                    int64_t data_offset = 0;
                    if (flags & 0x1) data_offset = static_cast<int32_t>(mp4__get_u32(p)), p += 4;
                    uint32_t first_flags = 0;
                    if (flags & 0x4) first_flags = mp4__get_u32(p), p += 4;
                    left -= fixed;
                    // Bytes per sample: flags 0x300, duration and size, give 8. It is 0 when every
                    // value comes from the defaults.
                    const uint64_t entry = 4 * uint64_t((flags & 0x100 ? 1 : 0) + (flags & 0x200 ? 1 : 0) +
                                                        (flags & 0x400 ? 1 : 0) + (flags & 0x800 ? 1 : 0));
                    // With entry 0 the box itself puts no limit on n, so a tiny trun could claim
                    // billions of samples; the budget bounds that case. used never exceeds budget,
                    // because each n passes this test before it is added.
                    if ((entry && n > left / entry) || n > budget - used) {
                        MP4__FRAG_BAD("its trun counts more samples than its box or the file can hold");
                        return verdict::bad;
                    }
                    // Sample numbers and the stsz count have 32 bits, so count() must never wrap.
                    // The sum takes in this traf's samples that are still pending.
                    if (uint64_t{ts->count()} + (samples.size() - first) + n >= UINT32_MAX) {
                        MP4__FRAG_BAD("the track has too many samples");
                        return verdict::bad;
                    }
                    // A run without an offset of its own goes on where the run before it ended, or
                    // at the base if it is the traf's first.
                    if (flags & 0x1) {
                        // The base can be any 64-bit number and the offset can be negative, so the
                        // sum is made in 128 bits; in 64 bits, 2^64 - 1 plus 100 would wrap round
                        // to 99.
                        const __int128 at = static_cast<__int128>(base) + data_offset;
                        if (at < 0 || at > static_cast<__int128>(file_size)) return verdict::cut;
                        cursor = static_cast<uint64_t>(at);
                    }
                    for (uint64_t i = 0; i < n; ++i) {
                        uint32_t dur = d.duration, size = d.size, sf = i == 0 && (flags & 0x4) ? first_flags : d.flags;
                        int64_t cto = 0;
                        if (flags & 0x100) dur = mp4__get_u32(p), p += 4;
                        if (flags & 0x200) size = mp4__get_u32(p), p += 4;
                        if (flags & 0x400) {
                            const uint32_t f = mp4__get_u32(p);
                            p += 4;
                            // For the first sample the trun's own first-sample flags win over its
                            // entry, but the entry's four bytes are still consumed above so that
                            // the next field is read from the right place.
                            if (!(i == 0 && (flags & 0x4))) sf = f;
                        }
                        if (flags & 0x800) {
                            const uint32_t c = mp4__get_u32(p);
                            p += 4;
                            // Version 0 offsets are unsigned, version 1 signed: 0xFFFFFF00 is
                            // 4294967040 in the one and -256 in the other.
                            cto = v == 0 ? int64_t{c} : int64_t{static_cast<int32_t>(c)};
                        }
                        // The budget rests on each sample taking at least one byte.
                        if (size == 0) {
                            MP4__FRAG_BAD("a sample has 0 bytes");
                            return verdict::bad;
                        }
                        if (cursor > file_size || size > file_size - cursor) return verdict::cut;
                        // Bit 0x10000 marks a sample that is not a sync sample: flags 0x01010000
                        // give false here, 0x02000000 true.
                        samples.push_back({k, cursor, size, dur, !(sf & 0x10000), cto, i == 0});
                        cursor += size;
                    }
                    used += n;
                }
            }
            if (tw.bad) {
                MP4__FRAG_BAD("a box of its traf overruns it");
                return verdict::bad;
            }
            // Reached for a traf with an unknown track and for one without a tfhd. Neither has
            // added samples.
            if (!ts) continue;
            first_traf = false;
            prev_traf_end = cursor;
            dts.push_back({k, have_tfdt, tfdt, first, samples.size() - first});
        }
        if (w.bad) {
            MP4__FRAG_BAD("a box of the moof overruns it");
            return verdict::bad;
        }
        // The whole fragment is in the file: its samples join the tracks.
        for (const frag_dt &f : dts) {
            track_state &ts = tracks[f.track];
            if (f.count == 0) continue;
            // The first samples of an empty track fix its base. A track that already has samples
            // gets its last one stretched instead, and without a tfdt the new samples simply
            // follow at end.
            if (ts.count() == 0 && f.has_tfdt) {
                // Together with the limit of about 2^62 on end - base below, this keeps end within
                // 64 bits.
                if (f.tfdt > (uint64_t{1} << 63)) {
                    MP4__FRAG_BAD("its tfdt is past 2^63");
                    return verdict::bad;
                }
                ts.base = ts.end = f.tfdt;
            }
            else if (f.has_tfdt && !ts.stretch_to(f.tfdt)) {
                MP4__FRAG_BAD("its tfdt lies too far past the track's samples");
                return verdict::bad;
            }
            for (size_t i = f.first; i < f.first + f.count; ++i) {
                const pending &s = samples[i];
                if (ts.end - ts.base > (UINT64_MAX >> 2)) {
                    MP4__FRAG_BAD("the track's times overflow");
                    return verdict::bad;
                }
                ts.add(s.offset, s.size, s.duration, s.sync, s.cto, s.first_of_run);
            }
            // Only tracks marked here have their tables rewritten; the others keep the boxes they
            // were read with.
            ts.fragmented = true;
        }
        budget -= used;
        return verdict::ok;
    }

    // The samples the moov itself holds (a file not made with an empty moov).
    bool load_moov_samples(track_state &ts) {
        mp4__read_ctx *c = mp4__read_ctx_create(file, ts.trak);
        if (!c) return false;
        // Each sample takes a byte of the file at least (a fixed sample
        // size lets a short stsz count billions).
        bool ok = c->samples <= budget;
        // Tested before the loop, so an impossible count costs no time and no memory.
        if (!ok)
            MP4__ERR(mp4__log_tree, "err: mp4_frag_index() leaves out the moov's %lu samples of track[%lu]: the file cannot hold them. %s:%d.\n",
                     static_cast<unsigned long>(c->samples), static_cast<unsigned long>(ts.id));
        for (uint32_t n = 1; ok && n <= c->samples; ++n) {
            mp4_sample_info info{};
            if (mp4__sample_info(c, n, &info) != 0 || info.size == 0 || info.offset > file_size ||
                info.size > file_size - info.offset) {
                ok = false;
                break;
            }
            // mp4__sample_delta() takes no sample number, so it is read after mp4__sample_info()
            // has been called for n. Chunks are formed anew from adjoining offsets, hence false
            // for new_chunk.
            ts.add(info.offset, info.size, mp4__sample_delta(c), info.is_sync != 0, mp4__sample_offset(c, n), false);
        }
        mp4__read_ctx_destroy(c);
        if (ok) budget -= ts.count();
        if (!ok) {
            // All or nothing: after a failure the track looks empty again, and the first tfdt sets
            // its base. chunk_end may keep its old value, since add() opens a chunk whenever the
            // list is empty.
            ts.sizes.clear();
            ts.chunks.clear();
            ts.stts.clear();
            ts.sync.clear();
            ts.ctts.clear();
            ts.end = 0;
        }
        return ok;
    }
};

// Replaces a box's data with a malloc()ed copy, as the old data is released with free(). The copy
// is made first, so when memory runs out the box is unchanged. An empty payload still gets one
// byte, so that null means failure only.
bool set_payload(mp4_box *box, const std::vector<uint8_t> &p) {
    auto *data = static_cast<uint8_t *>(std::malloc(p.empty() ? 1 : p.size()));
    if (!data) return false;
    if (!p.empty()) std::memcpy(data, p.data(), p.size());
    std::free(box->data);
    box->data = data;
    box->data_cap = p.size();
    box->size = 12 + p.size();
    return true;
}

// Collects a table's payload in the byte order of the file; u64() writes the high half first.
struct be {
    std::vector<uint8_t> b;
    void u32(uint32_t v) {
        uint8_t x[4];
        mp4__put_u32(x, v);
        b.insert(b.end(), x, x + 4);
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
};

// Reuses the box where there is one, so a moov made without some of these tables gets them and no
// table appears twice.
mp4_box *table(mp4_box *stbl, const char *type) {
    mp4_box *b = mp4_find_box(stbl, type);
    return b ? b : mp4__add_box(stbl, type, 1);
}

// Rewrites the trak's sample tables from what was gathered.
bool write_tables(track_state &ts) {
    mp4_box *stbl = mp4__trak_stbl(ts.trak);
    if (!stbl) return false;
    be stsz, stco, stsc, stts, stss, ctts;
    // A fixed size of 0 says that each sample's size is listed.
    stsz.u32(0);
    stsz.u32(ts.count());
    for (uint32_t s : ts.sizes) stsz.u32(s);
    // One offset past 32 bits makes the whole table 64-bit, since a box cannot mix the two widths.
    bool wide = false;
    for (const auto &c : ts.chunks) wide = wide || c.first > UINT32_MAX;
    stco.u32(static_cast<uint32_t>(ts.chunks.size()));
    for (const auto &c : ts.chunks) wide ? stco.u64(c.first) : stco.u32(static_cast<uint32_t>(c.first));
    // stsc lists only the chunks where the sample count changes: chunks of 3, 3, 3 and 2 samples
    // give (1,3) and (4,2). The number of entries comes first in the box, so they are counted
    // beforehand, and both loops must use the same condition.
    uint32_t runs = 0;
    for (size_t i = 0; i < ts.chunks.size(); ++i)
        if (i == 0 || ts.chunks[i].second != ts.chunks[i - 1].second) runs += 1;
    stsc.u32(runs);
    for (size_t i = 0; i < ts.chunks.size(); ++i)
        if (i == 0 || ts.chunks[i].second != ts.chunks[i - 1].second) {
            stsc.u32(static_cast<uint32_t>(i + 1));
            stsc.u32(ts.chunks[i].second);
            stsc.u32(1);
        }
    stts.u32(static_cast<uint32_t>(ts.stts.size()));
    for (const auto &r : ts.stts) {
        stts.u32(r.first);
        stts.u32(r.second);
    }
    mp4_box *co = mp4_find_box(stbl, "co64");
    if (!co) co = table(stbl, "stco");
    if (!co) return false;
    // An existing stco or co64 is retyped in place to suit the new width, so the stbl does not end
    // up with both.
    std::memcpy(co->type, wide ? "co64" : "stco", 4);
    mp4_box *sz = table(stbl, "stsz"), *sc = table(stbl, "stsc"), *tt = table(stbl, "stts");
    if (!sz || !sc || !tt || !set_payload(sz, stsz.b) || !set_payload(co, stco.b) || !set_payload(sc, stsc.b) ||
        !set_payload(tt, stts.b))
        return false;
    sz->version_flags = co->version_flags = sc->version_flags = tt->version_flags = 0;
    // Without an stss every sample counts as a sync sample, so none is added when that is true.
    // One that is already there must be rewritten all the same, or it would describe the old
    // samples.
    const bool all_sync = ts.sync.size() == ts.sizes.size();
    mp4_box *ss = mp4_find_box(stbl, "stss");
    if (!all_sync || ss) {
        stss.u32(static_cast<uint32_t>(ts.sync.size()));
        for (uint32_t n : ts.sync) stss.u32(n);
        if (!(ss = table(stbl, "stss")) || !set_payload(ss, stss.b)) return false;
        ss->version_flags = 0;
    }
    mp4_box *ct = mp4_find_box(stbl, "ctts");
    if (ts.any_cto || ct) {
        ctts.u32(static_cast<uint32_t>(ts.ctts.size()));
        for (const auto &r : ts.ctts) {
            ctts.u32(r.first);
            // Keeps the low 32 bits, so -256 is stored as 0xFFFFFF00; the version set below makes
            // a reader take it as signed.
            ctts.u32(static_cast<uint32_t>(r.second));
        }
        if (!(ct = table(stbl, "ctts")) || !set_payload(ct, ctts.b)) return false;
        ct->version_flags = ts.neg_cto ? 1u << 24 : 0;
    }
    return true;
}

// A header's duration raised to d where the fragments last longer.
void raise_duration(mp4_box *box, uint64_t d) {
    if (!box) return;
    uint32_t ts = 0;
    uint64_t cur = 0;
    if (!mp4__header_times(box, ts, cur) || cur >= d) return;
    // Version 1 has two 8-byte times and the scale before a 64-bit duration, at 20; version 0 has
    // 4-byte fields and the duration at 12. A duration that does not fit version 0 leaves the
    // header as it was.
    if (box->version_flags >> 24 == 1) mp4__put_u64(box->data + 20, d);
    else if (d <= UINT32_MAX) mp4__put_u32(box->data + 12, static_cast<uint32_t>(d));
}

// Expects a moov with an mvex, which the caller has checked. A damaged or cut fragment is no error
// here: the walk stops, the fragments before it are kept and 0 is returned. Running out of memory
// fails the load.
int32_t index_file(mp4_file *file, mp4__frag_index &out) {
    mp4_box *moov = mp4_find_box(file->root, "moov");
    mp4_box *mvex = mp4_find_box(moov, "mvex");
    indexer ix{file, {}, file->file_size, file->file_size};
    mp4_box *b = moov->children;
    for (int32_t i = 0; b && i < moov->child_count; ++i, b = b->next) {
        if (!mp4__type_is(b, "trak")) continue;
        track_state ts;
        ts.trak = b;
        ts.id = track_id(b);
        ix.tracks.push_back(std::move(ts));
    }
    b = mvex->children;
    for (int32_t i = 0; b && i < mvex->child_count; ++i, b = b->next) {
        // Five 32-bit fields: ID, description index, duration, size and flags. The index at 4 is
        // not used.
        if (!mp4__type_is(b, "trex") || payload(b) < 20) continue;
        size_t k;
        if (track_state *ts = ix.by_id(mp4__get_u32(b->data), k))
            ts->trex = {mp4__get_u32(b->data + 8), mp4__get_u32(b->data + 12), mp4__get_u32(b->data + 16)};
    }
    // The result is ignored on purpose: a track whose own samples cannot be loaded starts empty
    // and can still be filled from the fragments.
    for (track_state &ts : ix.tracks) ix.load_moov_samples(ts);

    // pread() on the descriptor leaves the file position alone.
    const int fd = fileno(file->stream);
    uint64_t at = 0;
    std::vector<uint8_t> body;
    while (at < ix.file_size) {
        const uint64_t moof_pos = at;
        if (ix.file_size - at < 8) {
            out.cut = true;
            break;
        }
        uint8_t h[16];
        // 16 bytes cover a header with a 64-bit size; close to the end of the file only 8 to 15
        // may be left.
        const uint64_t want = std::min<uint64_t>(16, ix.file_size - at);
        if (pread(fd, h, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want)) {
            MP4__FRAG_BAD("reading its header failed");
            out.cut = true;
            break;
        }
        uint64_t size = mp4__get_u32(h), head = 8;
        const bool is_moof = std::memcmp(h + 4, "moof", 4) == 0;
        if (size == 1) {
            if (want < 16) {
                out.cut = true;
                break;
            }
            size = mp4__get_u64(h + 8);
            // Size 0 is accepted for an mdat alone. For any other box it fails the size test below
            // and counts as cut.
            head = 16;
        } else if (size == 0 && std::memcmp(h + 4, "mdat", 4) == 0) {
            size = ix.file_size - at; // the last box runs to the end
        }
        if (size < head || size > ix.file_size - at) {
            out.cut = true; // a box the file ends inside of
            break;
        }
        if (is_moof) {
            // Checked before the buffer is sized, so the claimed length cannot force a huge
            // allocation.
            if (size - head > k_max_moof) {
                MP4__FRAG_BAD("its moof of %llu bytes is larger than any fragment needs",
                              static_cast<unsigned long long>(size));
                break;
            }
            body.resize(static_cast<size_t>(size - head));
            if (!body.empty() && pread(fd, body.data(), body.size(), static_cast<off_t>(at + head)) !=
                                     static_cast<ssize_t>(body.size())) {
                MP4__FRAG_BAD("reading it failed with syserr[%s]", std::strerror(errno ? errno : EIO));
                out.cut = true;
                break;
            }
            const verdict v = ix.parse_moof(at, {body.data(), body.size()});
            if (v == verdict::cut) out.cut = true;
            if (v != verdict::ok) break;
        }
        // size is at least 8 here and no more than what is left, so the walk ends and at never
        // passes the file's end. Boxes other than moof are skipped unread.
        at += size;
    }

    mp4_box *mvhd = mp4_find_box(moov, "mvhd");
    uint32_t movie_ts = 0;
    uint64_t movie_d = 0;
    const bool have_movie = mvhd && mp4__header_times(mvhd, movie_ts, movie_d) && movie_ts;
    uint64_t longest = 0;
    for (track_state &ts : ix.tracks) {
        if (!ts.fragmented) continue;
        if (!write_tables(ts)) return MP4_ERR_NOMEM;
        out.bases.push_back({ts.trak, ts.base});
        mp4_box *mdhd = mp4_find_box(mp4_find_box(ts.trak, "mdia"), "mdhd");
        uint32_t tsc = 0;
        uint64_t d = 0;
        if (mdhd && mp4__header_times(mdhd, tsc, d) && tsc) {
            // The media's duration leaves out the start time, whereas the movie's below counts up
            // to end: an end of 900000 at 90000 per second gives 10000 in a movie scale of 1000.
            raise_duration(mdhd, ts.end - ts.base);
            if (have_movie)
                longest = std::max<uint64_t>(
                    longest, static_cast<uint64_t>(static_cast<unsigned __int128>(ts.end) * movie_ts / tsc));
        }
    }
    if (have_movie) raise_duration(mvhd, longest);
    return 0;
}

} // namespace

int32_t mp4__frag_load(mp4_file *file) {
    mp4_box *moov = mp4_find_box(file->root, "moov");
    // A file without an mvex keeps its frag_index unset, and the two queries at the end then
    // answer 0 and false.
    if (!moov || !mp4_find_box(moov, "mvex")) return 0;
    auto *ix = new (std::nothrow) mp4__frag_index;
    if (!ix) return MP4_ERR_NOMEM;
    int32_t ret;
    try {
        ret = index_file(file, *ix);
    } catch (const std::bad_alloc &) {
        ret = MP4_ERR_NOMEM;
    }
    if (ret != 0) {
        MP4__ERR(mp4__log_tree, "err: mp4_frag_index() failed with ret_code[%ld]. %s:%d.\n", static_cast<long>(ret));
        delete ix;
        return ret;
    }
    // From here the file owns the index; it is released with mp4__frag_index_free().
    file->frag_index = ix;
    return 0;
}

void mp4__frag_index_free(mp4__frag_index *ix) { delete ix; }

// The amount to add to a time from the trak's tables. It is 0 for a progressive file and for a
// trak that got no fragment samples.
uint64_t mp4__frag_dts_base(const mp4_file *file, const mp4_box *trak) {
    if (!file->frag_index) return 0;
    for (const auto &b : file->frag_index->bases)
        if (b.trak == trak) return b.dts;
    return 0;
}

bool mp4__frag_cut(const mp4_file *file) { return file->frag_index && file->frag_index->cut; }
