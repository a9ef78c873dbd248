// Crash images: clusters left writable, or with broken records, are brought
// back by the open from their own records; each result is read back from
// the device with the independent decoders.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "log_capture.h"
#include "seg_decode.h"
#include "smss_seg.h"
#include "store_env.h"

using namespace segvault_test;

namespace {

const geometry kGeo{512, 16384, 6}; // data clusters 2..5
// These repeat the sector and cluster size of kGeo, because the offsets below are worked out by
// hand. A cluster holds its meta record at 0, its statistics at kS and its segments from 2 * kS
// up. The 44-byte index entries grow down from the cluster's end. If kGeo changes, these two must
// change with it.
constexpr uint32_t kS = 512, kC = 16384;


// Wraps a store_env it does not own, so the environment must outlive it. The helpers either go
// through the store's own calls or change the device memory directly. Direct changes belong after
// the store is closed or cut, when no open store can write over them.
struct image {
    store_env &env;
    smss_dev *h() { return env.h(); }
    std::vector<uint8_t> &mem() { return env.dev().mem(); }
    rec_view recs() { return env.view(); }
    seg_view segs() { return seg_view{env.dev().mem(), kS, kC}; }

    smss_cluster_hdl *alloc(uint8_t seed) {
        smss_cluster_owner o = owner_of(seed);
        return smss_cluster_alloc(h(), &o, 'w');
    }
    // ASSERT_EQ returns from this helper only, so a failed write marks the test as failed but the
    // caller carries on. The payload is filled with the low byte of t, and the segment ends at t +
    // 10.
    void seg(smss_cluster_hdl *w, uint32_t len, uint64_t t) {
        std::vector<uint8_t> b(len, uint8_t(t));
        smss_seg_desc d{};
        d.data_len = len;
        d.start_time = t;
        d.end_time = t + 10;
        d.flag = 3;
        d.data_type = 1;
        ASSERT_EQ(smss_segment_write(h(), w, &d, b.data()), 0);
    }
    // The power goes: nothing the store still holds reaches the device.
    void crash() {
        // The order matters. The cut comes before the close, so that what the close would still
        // write is lost. The faults are cleared afterwards, or the next open could not write its
        // repairs.
        env.dev().cut_power_after(0);
        env.close();
        env.dev().clear_faults();
    }
    // Boot cluster 0's entry of cid says "writable": not trusted on load.
    void untrust(uint32_t cid) {
        // Only the owner and the generation are kept from the entry on the device; the counters
        // and times go back to zero. Cases that closed their cluster properly, or never opened it,
        // call this so that the open has a reason to look at the cluster's own records.
        auto ix = recs().index(0, cid);
        smss__cluster_index_rec r{};
        std::memcpy(r.owner, ix.owner, 140);
        r.state = 'b';
        r.version = 2;
        r.segment_NO = ix.segment_NO;
        r.write_permit = 1;
        smss__cluster_index_encode(&mem()[env.index_pos(cid)], kS, r);
    }
    // One flipped byte, left without a new check sum, makes the record in the cluster's first
    // sector invalid. As this is an XOR, a second call on the same cluster would put the record
    // back.
    void break_meta(uint32_t cid) { mem()[uint64_t(cid) * kC + 40] ^= 0xFF; }
    void break_stat(uint32_t cid) { mem()[uint64_t(cid) * kC + kS + 20] ^= 0xFF; }
    smss_cluster_info loaded(uint32_t cid) {
        smss__cluster *p = smss__stor_cluster_get(env.s(), cid);
        EXPECT_NE(p, nullptr);
        if (!p) return {};
        // Copied before the reference is given back, so the result does not depend on how long the
        // cluster stays loaded. EXPECT_NE does not return, hence the separate null check above.
        smss_cluster_info d = p->dsc;
        smss__cluster_try_close(env.s(), p);
        return d;
    }
    // Every segment 0..n-1 found by id.
    void readable(uint32_t cid, uint32_t n) {
        smss_cluster_hdl *r = smss_cluster_open(h(), cid, 'r');
        ASSERT_NE(r, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            smss_seg_info g{};
            EXPECT_EQ(smss_segment_direct_seek(h(), r, i, &g), 0) << "segment " << i;
        }
        smss_cluster_close(h(), r);
    }
};

// make() runs on a freshly formatted store and check() on the reopened one. The log capture starts
// between the two, so check() sees the messages of the open and not those from building the image.
struct crash_case {
    const char *name;
    uint32_t seg_cache;
    std::function<void(image &)> make;  // builds the image (handle closed at the end)
    std::function<void(image &, orvex_test::log_capture &)> check; // after the open
};

const crash_case kCases[] = {
    {"batch of 4, six segments, one flush after the fourth", 4,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         for (uint32_t i = 0; i < 4; ++i) im.seg(w, 700, 1000 + 100 * i);
         ASSERT_EQ(smss_cluster_flush(im.h(), w), 0);
         im.seg(w, 700, 1400);
         im.seg(w, 700, 1500);
         im.crash();
         // The batch held entries 4 and 5; the statistics say 4.
         EXPECT_EQ(im.recs().stat(2).seg_cnt, 4u);
         // Confirms the starting point: entry 3 reached the device with the flush and entry 4 did
         // not. Without this the case could pass with nothing left to recover.
         EXPECT_TRUE(im.segs().index(2, 3).ok);
         EXPECT_FALSE(im.segs().index(2, 4).ok);
     },
     [](image &im, orvex_test::log_capture &) {
         auto st = im.recs().stat(2);
         EXPECT_EQ(st.seg_cnt, 6u);
         EXPECT_EQ(st.write_permit, 0);
         EXPECT_EQ(st.last_seg_time, 1510u);
         EXPECT_EQ(im.recs().index(0, 2).seg_cnt, 6u);
         auto e4 = im.segs().index(2, 4), e5 = im.segs().index(2, 5);
         EXPECT_TRUE(e4.ok && e5.ok);
         // A payload of 700 bytes takes 1024 on the device, plus one sector for the segment's meta
         // record, so each segment spans 1536. Entry 4 therefore points at 1024 + 4 * 1536 = 7168
         // and entry 5 at 8704.
         EXPECT_EQ(e4.pos, 2 * kS + 4 * (kS + 1024));
         EXPECT_EQ(e5.pos, e4.pos + kS + 1024);
         EXPECT_EQ(e5.start_time, 1500u);
         im.readable(2, 6);
     }},
    {"spans that are not multiples of 512 chain the index entries", 0,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         im.seg(w, 100, 1000);
         ASSERT_EQ(smss_cluster_flush(im.h(), w), 0);
         im.seg(w, 513, 1100);
         im.seg(w, 1000, 1200);
         im.seg(w, 1, 1300);
         im.crash();
     },
     [](image &im, orvex_test::log_capture &) {
         auto st = im.recs().stat(2);
         EXPECT_EQ(st.seg_cnt, 4u);
         // The payload as written; the space each took, rounded up to 512.
         EXPECT_EQ(st.data_size, 100u + 513 + 1000 + 1);
         // Each segment costs a 512-byte record sector, a 44-byte index entry and its rounded
         // payload. That gives 16384 - 1024 - 4 * 556 - 3072 = 10064 bytes free, while data_size
         // above counts the exact 1614 payload bytes.
         EXPECT_EQ(st.free_sz, kC - 2 * kS - 4 * (kS + 44) - (512 + 1024 + 1024 + 512));
         // Three record sectors and the rounded payloads of segments 0 to 2 come first: 1024 +
         // 1536 + 2560 = 5120. Using the raw lengths instead would give a position inside an
         // earlier segment.
         EXPECT_EQ(im.segs().index(2, 3).pos, 2 * kS + 3 * kS + 512 + 1024 + 1024);
         im.readable(2, 4);
     }},
    {"a slot of an older generation above the last segment ends the scan", 0,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         // Both generations use 600-byte segments, so their records fall on the same offsets.
         // After two new segments the walk arrives at 1024 + 2 * 1536 = 4096, exactly where the
         // old segment 2 begins. A different length in the second round would lose that match.
         for (uint32_t i = 0; i < 5; ++i) im.seg(w, 600, 1000 + 100 * i);
         ASSERT_EQ(smss_cluster_close(im.h(), w), 0);
         ASSERT_EQ(smss_cluster_free(im.h(), 2), 0);
         w = im.alloc(2);
         im.seg(w, 600, 5000);
         im.seg(w, 600, 5100);
         im.crash();
         // The old entry must still decode here. Otherwise the scan would stop at a broken entry
         // and the generation check would not be exercised.
         EXPECT_TRUE(im.segs().index(2, 2).ok);
     },
     [](image &im, orvex_test::log_capture &cap) {
         EXPECT_EQ(im.recs().stat(2).seg_cnt, 2u);
         auto old = im.segs().index(2, 2);
         EXPECT_TRUE(old.ok);
         EXPECT_EQ(old.start_time, 1200u); // left as it was
         EXPECT_NE(old.segment_NO, im.recs().meta(2).segment_NO);
         // The walk met segment 2's old meta record right after the new ones.
         EXPECT_TRUE(cap.has({"segment_NO error"}));
         im.readable(2, 2);
     }},
    {"broken meta with statistics of generation 0xFF comes back free", 0,
     [](image &im) {
         im.env.close();
         // Nothing was allocated in this case, so cluster 2 is as the format left it. With its
         // meta unreadable, the statistics are what is left to tell that it was free.
         im.break_meta(2);
         im.untrust(2);
     },
     [](image &im, orvex_test::log_capture &) {
         EXPECT_EQ(im.loaded(2).state, 'f');
         auto m = im.recs().meta(2);
         EXPECT_TRUE(m.ok);
         EXPECT_EQ(m.state, 'f');
         // The rebuilt meta record is expected to carry 0xFE, one below the 0xFF of the
         // statistics, and not a copy of it.
         EXPECT_EQ(m.segment_NO, 0xFE);
         EXPECT_EQ(im.recs().index(0, 2).state, 'f');
         // Clusters 2 to 5 all count as free, 6 - 2 = 4, so the repaired cluster is back in the
         // pool and not lost.
         EXPECT_EQ(im.env.info().free_cluster_num, kGeo.N - 2);
     }},
    {"meta, statistics and first segment broken: 'u' with generation 0xFF", 0,
     [](image &im) {
         // Closed without a segment, so no segment record of this allocation exists. Once meta and
         // statistics are broken too, no record inside the cluster can give an owner or a
         // generation.
         ASSERT_EQ(smss_cluster_close(im.h(), im.alloc(1)), 0);
         im.env.close();
         im.break_meta(2);
         im.break_stat(2);
         im.untrust(2);
     },
     [](image &im, orvex_test::log_capture &) {
         EXPECT_EQ(im.env.info().exception_cluster_num, 1u);
         auto m = im.recs().meta(2);
         EXPECT_TRUE(m.ok);
         EXPECT_EQ(m.state, 'u');
         EXPECT_EQ(m.segment_NO, 0xFF);
         EXPECT_EQ(im.recs().head(2).ok, true);
     }},
    {"a span that disagrees with its length ends the meta walk", 4,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         // Three segments do not fill the batch of four and nothing is flushed, so the index
         // entries are lost with the power. Recovery has to find the segments by walking their
         // meta records from one span to the next.
         for (uint32_t i = 0; i < 3; ++i) im.seg(w, 700, 1000 + 100 * i);
         im.crash();
         // Segment 1's meta record claims one sector more, resealed.
         uint8_t *rec = &im.mem()[2ull * kC + 2 * kS + kS + 1024];
         ASSERT_TRUE(im.segs().meta(2, 2 * kS + kS + 1024).ok);
         smss__put_be32(rec + 4, smss__get_be32(rec + 4) + 512);
         // The check sum sits in bytes 8 to 11 and covers the rest of the 192-byte record: bytes 0
         // to 7, then 180 bytes from 12 on. The decoder is asked again afterwards, to show that
         // the record is refused for its span and not for its check sum.
         smss__put_be32(rec + 8, mcrc_32(mcrc_32(0, rec, 8), rec + 12, 180));
         ASSERT_TRUE(im.segs().meta(2, 2 * kS + kS + 1024).ok);
     },
     [](image &im, orvex_test::log_capture &cap) {
         // Segment 2 is lost as well, though its own record is intact. The walk reaches a record
         // only through the span of the one before it, and it stops at segment 1, where 2048 is
         // claimed and a length of 700 gives 1536.
         EXPECT_EQ(im.recs().stat(2).seg_cnt, 1u);
         EXPECT_TRUE(im.segs().index(2, 0).ok);
         EXPECT_FALSE(im.segs().index(2, 1).ok);
         EXPECT_TRUE(cap.has({"length no equal[2048] != [1536]"}));
     }},
    {"broken meta, first segment current: busy with the segment's owner", 0,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(7);
         im.seg(w, 300, 1000);
         im.seg(w, 300, 1100);
         im.crash();
         // No untrust() is needed here, as the writer was never closed. The meta record was the
         // cluster's own note of its owner, so the owner of seed 7 checked below has to come from
         // the segment records.
         im.break_meta(2);
     },
     [](image &im, orvex_test::log_capture &) {
         smss_cluster_info d = im.loaded(2);
         EXPECT_EQ(d.state, 'b');
         EXPECT_EQ(d.seg_cnt, 2u);
         auto m = im.recs().meta(2);
         smss_cluster_owner o = owner_of(7);
         EXPECT_TRUE(m.ok);
         EXPECT_EQ(m.state, 'b');
         EXPECT_EQ(std::memcmp(m.owner, &o, sizeof o), 0);
         EXPECT_EQ(m.segment_NO, im.segs().meta(2, 2 * kS).segment_NO);
         im.readable(2, 2);
     }},
    {"broken meta, first segment of an older generation: free", 0,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         im.seg(w, 300, 1000);
         ASSERT_EQ(smss_cluster_close(im.h(), w), 0);
         // The first segment's meta record is saved as a copy before the free and put back after
         // it. The case thus holds an old but valid record, whatever the free does to that place.
         std::vector<uint8_t> first(im.mem().begin() + 2 * kC + 2 * kS,
                                    im.mem().begin() + 2 * kC + 2 * kS + 192);
         ASSERT_EQ(smss_cluster_free(im.h(), 2), 0);
         im.env.close();
         std::copy(first.begin(), first.end(), im.mem().begin() + 2 * kC + 2 * kS);
         im.break_meta(2);
         im.untrust(2);
     },
     [](image &im, orvex_test::log_capture &) {
         EXPECT_EQ(im.loaded(2).state, 'f');
         auto m = im.recs().meta(2);
         EXPECT_EQ(m.state, 'f');
         // The generation comes from the statistics, which the free brought up to date. The first
         // segment carries another one, so its record is stale and must not turn the cluster busy
         // again.
         EXPECT_EQ(m.segment_NO, im.recs().stat(2).segment_NO);
         EXPECT_NE(m.segment_NO, im.segs().meta(2, 2 * kS).segment_NO);
     }},
    {"a recovered free size that would go below zero is 0", 0,
     [](image &im) {
         ASSERT_NE(im.alloc(1), nullptr);
         im.crash();
         // One entry of the cluster's generation filling the data area up
         // to its own slot with a length that is no multiple of 512.
         smss_seg_info g{};
         g.pos = 2 * kS;
         // This is 14704 bytes, so the payload ends at 1536 + 14704 = 16240, 100 bytes below its
         // own index slot at 16340. Rounded up to 512 it takes 14848 and reaches 16384, the
         // cluster's end. The free size would be 16384 - 1024 - 556 - 14848 = -44, which an
         // unsigned field would show as almost 4 GiB.
         g.data_len = kC - 44 - 3 * kS - 100;
         g.start_time = 1000;
         g.end_time = 1010;
         smss__seg_index_encode(&im.mem()[3ull * kC - 44], g, im.recs().meta(2).segment_NO);
     },
     [](image &im, orvex_test::log_capture &) {
         smss_cluster_info d = im.loaded(2);
         EXPECT_EQ(d.seg_cnt, 1u);
         EXPECT_EQ(d.free_sz, 0u);
         EXPECT_EQ(im.recs().stat(2).free_sz, 0u);
         // Appending cannot leave the cluster.
         const std::vector<uint8_t> next(im.mem().begin() + 3 * kC, im.mem().begin() + 4 * kC);
         smss_cluster_hdl *w = smss_cluster_open(im.h(), 2, 'w');
         ASSERT_NE(w, nullptr);
         std::vector<uint8_t> b(1, 1);
         smss_seg_desc sd{};
         sd.data_len = 1;
         sd.start_time = 2000;
         sd.end_time = 2001;
         sd.flag = 3;
         EXPECT_EQ(smss_segment_write(im.h(), w, &sd, b.data()), smss_err_cluster_full);
         smss_cluster_close(im.h(), w);
         // The whole of cluster 3 is compared, since an append running past the end of cluster 2
         // would land at its start.
         EXPECT_TRUE(std::equal(next.begin(), next.end(), im.mem().begin() + 3 * kC));
     }},
    {"a hostile segment count in the statistics", 0,
     [](image &im) {
         smss_cluster_hdl *w = im.alloc(1);
         im.seg(w, 300, 1000);
         im.seg(w, 300, 1100);
         im.crash();
         smss__cluster_stat_rec r{};
         r.write_permit = 1;
         // The generation must be the current one, or the record could be put aside as stale
         // before its counters are looked at.
         r.segment_NO = im.recs().meta(2).segment_NO;
         // A cluster of 16384 bytes has room for fewer than 373 entries of 44 bytes, so an entry
         // slot worked out from this count lies far outside it. Multiplying the count by 44 also
         // overflows 32 bits.
         r.seg_cnt = 0xFFFFFFF0u;
         r.free_sz = 0xFFFFFFFFu;
         smss__cluster_stat_encode(&im.mem()[2ull * kC + kS], kS, r);
     },
     [](image &im, orvex_test::log_capture &) {
         smss_cluster_info d = im.loaded(2);
         EXPECT_EQ(d.seg_cnt, 2u);
         // Both counters are rebuilt from the two real segments: 16384 - 1024 - 2 * 556 - 2 * 512
         // = 13224. Nothing of the forged free size may remain.
         EXPECT_EQ(d.free_sz, kC - 2 * kS - 2 * (kS + 44) - 2 * 512);
         im.readable(2, 2);
     }},
};

TEST(CrashImages, OpenRepairsEachAsTheRecordsSay) {
    for (const crash_case &c : kCases) {
        SCOPED_TRACE(c.name);
        store_env env(kGeo, c.seg_cache);
        ASSERT_EQ(env.format(), 0);
        image im{env};
        // An ASSERT that fails inside make() leaves only that function. The steps below still run
        // on the unfinished image, so look at the first failure reported for a case.
        c.make(im);
        env.close();
        orvex_test::log_capture cap;
        ASSERT_NE(env.create(), nullptr);
        EXPECT_EQ(env.info().state, 0);
        c.check(im, cap);
        // Repaired once: a second open writes nothing.
        env.close();
        // Taken after the close, so that neither the repair nor anything check() wrote is counted.
        // From here on a changed count can come only from the second open.
        const uint64_t w0 = env.dev().write_count();
        env.create();
        EXPECT_EQ(env.dev().write_count(), w0);
    }
}

// The same recording, once closed and once cut before its close and then
// recovered: the summary recovery rebuilds is the one the writer would have
// written (payload bytes exact, not rounded to 512; segment flags stay in
// the segments and never reach the cluster's flags).
TEST(CrashImages, RecoveredSummaryEqualsTheClosedOne) {
    struct seg {
        uint32_t len;
        uint8_t flags; // segment flag bits 5..7
    };
    // The lengths cover less than a sector, one byte over a sector and a single byte. Added up
    // exactly they give 2378 and rounded up 4608, so a summary that mixes the two up is noticed.
    const std::vector<seg> segs = {{100, 0x20}, {513, 0}, {1000, 0x40}, {1, 0}, {700, 0xE0}, {64, 0x20}};
    struct rec_case {
        const char *name;
        uint32_t seg_cache;
        int flush_after; // segments written before one flush (-1: none)
        std::function<void(image &)> damage; // after the cut
    };
    const rec_case cases[] = {
        {"index entries on the device, never flushed", 0, -1, nullptr},
        {"flushed after two: the entries above add their payload", 0, 2, nullptr},
        {"batch of 4: the meta walk finds the last two", 4, -1, nullptr},
        {"batch of 3, flushed after four", 3, 4, nullptr},
        {"statistics broken", 0, 3, [](image &im) { im.break_stat(2); }},
        {"cluster meta broken", 4, 1, [](image &im) { im.break_meta(2); }},
    };
    // Both stores get the same segments through this, and the handle is returned open so that the
    // caller can close it or cut the power. The checks are EXPECT because ASSERT needs a function
    // that returns void.
    auto record = [&](image &im, int flush_after) {
        smss_cluster_hdl *w = im.alloc(3);
        EXPECT_NE(w, nullptr);
        uint64_t t = 1000;
        for (size_t i = 0; i < segs.size(); ++i) {
            // The flush comes before segment i is written, so flush_after is the number of
            // segments already stored. With 2, segments 0 and 1 are covered and 2 to 5 are not; -1
            // matches no index.
            if (int(i) == flush_after) {
                EXPECT_EQ(smss_cluster_flush(im.h(), w), 0);
            }
            std::vector<uint8_t> b(segs[i].len, uint8_t(i));
            smss_seg_desc d{};
            d.data_len = segs[i].len;
            d.start_time = t;
            d.end_time = t + 40;
            d.flag = uint8_t(SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END | segs[i].flags);
            d.data_type = 1;
            EXPECT_EQ(smss_segment_write(im.h(), w, &d, b.data()), 0);
            t += 40;
        }
        return w;
    };
    for (const rec_case &c : cases) {
        SCOPED_TRACE(c.name);
        store_env closed(kGeo, c.seg_cache), cut(kGeo, c.seg_cache);
        ASSERT_EQ(closed.format(), 0);
        ASSERT_EQ(cut.format(), 0);
        image a{closed}, b{cut};
        ASSERT_EQ(smss_cluster_close(closed.h(), record(a, c.flush_after)), 0);
        closed.close();
        record(b, c.flush_after);
        b.crash();
        // The damage must follow the crash. Done earlier, it could be written over by the store
        // while it was still open. An empty function means that the cut alone is the case.
        if (c.damage) c.damage(b);
        ASSERT_NE(cut.create(), nullptr);
        cut.close(); // the open recovers and seals the cluster
        auto want = a.recs().index(0, 2), got = b.recs().index(0, 2);
        ASSERT_TRUE(want.ok && got.ok);
        EXPECT_EQ(want.seg_cnt, segs.size());
        EXPECT_EQ(want.data_size, 100u + 513 + 1000 + 1 + 700 + 64);
        EXPECT_EQ(want.flags, 0);
        EXPECT_EQ(got.seg_cnt, want.seg_cnt);
        EXPECT_EQ(got.data_size, want.data_size);
        EXPECT_EQ(got.flags, want.flags);
        // The free size counts whole sectors while data_size counts exact bytes. Both must match
        // for the rebuilt summary to equal the closed one.
        EXPECT_EQ(got.free_sz, want.free_sz);
        EXPECT_EQ(got.first_seg_time, want.first_seg_time);
        EXPECT_EQ(got.last_seg_time, want.last_seg_time);
        EXPECT_EQ(got.write_permit, 0);
        auto ws = a.recs().stat(2), gs = b.recs().stat(2);
        EXPECT_EQ(gs.data_size, ws.data_size);
        EXPECT_EQ(gs.flags, ws.flags);
        EXPECT_EQ(gs.free_sz, ws.free_sz);
        // The segments keep their own flags.
        for (uint32_t i = 0; i < segs.size(); ++i) EXPECT_EQ(b.segs().index(2, i).flags, segs[i].flags) << i;
    }
}

// Read failures end recovery with the read code; the cluster is left out.
TEST(CrashImages, ReadFailureOfARecordFailsTheLoad) {
    store_env env(kGeo, 4);
    ASSERT_EQ(env.format(), 0);
    image im{env};
    smss_cluster_hdl *w = im.alloc(1);
    for (uint32_t i = 0; i < 3; ++i) im.seg(w, 700, 1000 + 100 * i);
    im.crash();
    // A copy of the whole device before any repair. The next open changes the image, so each round
    // below has to start again from this one.
    const std::vector<uint8_t> saved = env.dev().mem();
    ASSERT_NE(env.create(), nullptr);
    const uint64_t reads = env.dev().read_count();
    env.close();
    // Every read the repair makes, failed in turn.
    for (uint64_t k = 1; k <= reads; ++k) {
        // Written back while the store is closed, so each round repairs the same unfinished
        // cluster and not the result of the round before.
        env.dev().mem() = saved;
        env.dev().fail_read(k, 3);
        orvex_test::log_capture cap;
        // A failed read may cost the cluster but not the store: the open itself still has to
        // succeed for every k.
        ASSERT_NE(env.create(), nullptr);
        env.dev().clear_faults();
        smss__cluster *p = smss__stor_cluster_get(env.s(), 2);
        // Two results are allowed: the cluster is missing, or it is loaded with all three
        // segments. A smaller count would mean that a read error was taken for the end of the
        // segments.
        if (p) {
            // Loaded after all (the failed read was not one of its): complete.
            EXPECT_EQ(p->dsc.seg_cnt, 3u) << k;
            smss__cluster_try_close(env.s(), p);
        }
        env.close();
    }
}

// Hostile records of the cluster's generation behind valid check sums
// (counters, index entries, meta records along their spans): the open
// reads and writes only inside the device and the cluster, and a writer
// appending afterwards never leaves its cluster.
TEST(CrashImages, HostileRecordsStayInsideTheCluster) {
    // The fixed seed gives the same 300 images on every run, so the round number in the trace is
    // enough to find a failing image again.
    std::mt19937 rng(20261222);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        store_env env(kGeo, 0);
        ASSERT_EQ(env.format(), 0);
        image im{env};
        smss_cluster_hdl *w = im.alloc(1);
        for (uint32_t i = 0; i < 3; ++i) im.seg(w, 300 + 400 * i, 1000 + 100 * i);
        im.crash();
        // Most forged records carry the real generation. With a random one they would mostly be
        // dropped as stale, and their counters, positions and spans would never be used.
        const uint8_t g = im.recs().meta(2).segment_NO;
        uint8_t *cl = &im.mem()[2ull * kC];
        auto rnd = [&](uint32_t lim) { return uint32_t(rng() % lim); };
        // Mixes four kinds of value: anything at all, values just below 2^32 that wrap when a
        // sector is added or a length is rounded up, values up to a little past the cluster's end,
        // and small ones that look plausible.
        auto any32 = [&]() {
            switch (rnd(4)) {
            case 0: return uint32_t(rng());
            case 1: return 0xFFFFFFFFu - rnd(600);
            case 2: return rnd(kC + 1024);
            default: return rnd(4096);
            }
        };
        // Statistics: writable, this generation, any counters.
        smss__cluster_stat_rec st{};
        st.write_permit = 1;
        st.segment_NO = g;
        st.seg_cnt = rnd(3) ? rnd(80) : any32();
        st.free_sz = any32();
        st.data_size = any32();
        smss__cluster_stat_encode(cl + kS, kS, st);
        // Index entries: some slots rewritten with hostile positions.
        for (uint32_t j = 0; j < 12; ++j) {
            if (rnd(2)) continue;
            uint8_t *e = cl + kC - 44ull * (j + 1);
            smss__put_be32(e + 4, rnd(3) ? rnd(kC) : any32());
            smss__put_be32(e + 8, rnd(3) ? rnd(4096) : any32());
            e[15] = rnd(4) ? g : uint8_t(rng());
            // Sealed last, over the 40 bytes behind the check sum, so the entry is valid whatever
            // was put in it. Fields not rewritten keep what the device held.
            smss__put_be32(e, mcrc_32(0, e + 4, 40));
        }
        // Meta records along the chain their (hostile) spans describe.
        uint64_t q = 2 * kS + (rnd(2) ? 0 : kS + 512);
        // The chain starts at the first record, 1024, or at the second, 2048, as the 300-byte
        // first segment takes 512 + 512. The bound keeps each 192-byte record inside the cluster,
        // and q has 64 bits so that adding a span cannot wrap.
        for (int i = 0; i < 6 && q + 192 <= kC; ++i) {
            uint8_t *m = cl + q;
            if (rnd(2)) {
                smss__put_be32(m, 0x6D676573u);
                m[12] = 2;
                m[24] = rnd(4) ? g : uint8_t(rng());
                const uint32_t len = rnd(3) ? rnd(3000) + 1 : any32();
                smss__put_be32(m + 20, len);
                // Two times out of three the span agrees with the length, 1536 for 700 bytes, so
                // the walk goes on to later records. The sum is done in 64 bits because a length
                // near 2^32 would wrap when 511 is added.
                smss__put_be32(m + 4, rnd(3) ? uint32_t(kS + (uint64_t(len) + 511) / 512 * 512) : any32());
            }
            // Done even when the record was not rewritten, so whatever bytes lie at q get a valid
            // check sum, payload included.
            smss__put_be32(m + 8, mcrc_32(mcrc_32(0, m, 8), m + 12, 180));
            const uint32_t span = smss__get_be32(m + 4);
            // A span of 0 would seal the same place again and again, and with 0xFFFFFFFF there is
            // no next record to go to.
            if (span == 0 || span == 0xFFFFFFFFu) break;
            q += span;
        }
        if (rnd(4) == 0) im.break_meta(2);
        ASSERT_NE(env.create(), nullptr);
        smss__cluster *p = smss__stor_cluster_get(env.s(), 2);
        if (!p) continue;
        const smss_cluster_info d = p->dsc;
        smss__cluster_try_close(env.s(), p);
        EXPECT_EQ(d.write_permit, 0);
        EXPECT_LE(uint64_t(d.free_sz), uint64_t(kC - 2 * kS));
        // Only a busy cluster can take an append. The environment belongs to this round and goes
        // away with it, so leaving early here needs no close.
        if (d.state != 'b') continue;
        // Append: every write lands in cluster 2.
        const std::vector<uint8_t> others_before(im.mem().begin() + 3 * kC, im.mem().end());
        smss_cluster_hdl *a = smss_cluster_open(env.h(), 2, 'w');
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> b(700, 7);
        smss_seg_desc sd{};
        sd.data_len = 700;
        sd.start_time = 90000;
        sd.end_time = 90010;
        sd.flag = 3;
        const int32_t rc = smss_segment_write(env.h(), a, &sd, b.data());
        EXPECT_TRUE(rc == 0 || rc == smss_err_cluster_full) << rc;
        smss_cluster_close(env.h(), a);
        // Covers clusters 3 to 5. What lies below cluster 2 is left out, as it includes boot
        // cluster 0 with its entry for this cluster.
        EXPECT_TRUE(std::equal(others_before.begin(), others_before.end(), im.mem().begin() + 3 * kC));
        env.close();
    }
}

// Recovery reads what was written since the last flush, not the cluster:
// 12 flushed segments and one more cost a handful of reads.
TEST(CrashImages, RecentlyFlushedClusterCostsAFewReads) {
    store_env env(kGeo, 0);
    ASSERT_EQ(env.format(), 0);
    image im{env};
    smss_cluster_hdl *w = im.alloc(1);
    for (uint32_t i = 0; i < 12; ++i) im.seg(w, 100, 1000 + 100 * i);
    ASSERT_EQ(smss_cluster_flush(env.h(), w), 0);
    im.seg(w, 100, 9000);
    im.crash();
    // Clears what building the image has logged, so that the reads counted below are those of the
    // open.
    env.dev().clear_log();
    ASSERT_NE(env.create(), nullptr);
    uint32_t in_cluster = 0;
    for (auto &r : env.dev().reads())
        if (r.pos >= 2ull * kC && r.pos < 3ull * kC) ++in_cluster;
    // meta, statistics, entries 11..13 and the meta record after the last
    EXPECT_LE(in_cluster, 6u);
    // Twelve flushed segments plus the one found above them. Reading all 13 index entries again
    // would already break the limit of six, so both checks together show that the scan starts at
    // the flushed count.
    EXPECT_EQ(im.recs().stat(2).seg_cnt, 13u);
}

} // namespace
