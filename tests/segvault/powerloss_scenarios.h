// The scenarios and geometries of the power-loss sweeps.
#pragma once

#include <vector>

#include "pl_harness.h"

namespace segvault_test {

// Supplies two tables, store geometries and scripted operation sequences, which the sweep test
// crosses into one test case per pair. A script drives the pl_run it is given: setup first, if it
// needs any, then arm(), then the operations whose writes the power cuts are meant to hit. The
// lambdas capture nothing and keep their state in locals, so a script can be replayed from the
// start for another cut. Since each script meets each geometry, its sizes and cluster counts must
// fit them all.
struct pl_named_scenario {
    // Joined with the geometry's name to form the gtest case name, so it must be unique and hold
    // only letters, digits and underscores.
    const char *name;
    pl_scenario run;
};

inline const std::vector<pl_config> &pl_configs() {
    // Function-local, because the test suite's static initialization already reads the table; a
    // namespace-scope vector in another unit might not be built by then.
    static const std::vector<pl_config> v{
        {"C16K_N8_plain", 512, 16384, 8, 0, 0},
        {"C16K_N8_batch3_window4", 512, 16384, 8, 3, 4},
        {"C32K_N7_batch3", 512, 32768, 7, 3, 0},
        {"C64K_N6_window4", 512, 65536, 6, 0, 4},
        {"C16K_N8_batch3_writev", 512, 16384, 8, 3, 4, 0, 1},
        {"C32K_N7_S1024_writev", 1024, 32768, 7, 0, 0, 0, 1},
        {"C16K_N8_batch3_through", 512, 16384, 8, 3, 4, 0, 2},
        {"C32K_N7_S1024_through", 1024, 32768, 7, 0, 0, 0, 2},
        {"C128K_N6_S8192_writev", 8192, 131072, 6, 0, 0, 0, 1},
        {"C16K_N8_batch3_gather", 512, 16384, 8, 3, 4, 0, 3},
        {"C32K_N7_S1024_gather_cached", 1024, 32768, 7, 2, 0, 0, 4},
    };
    return v;
}

inline const std::vector<pl_named_scenario> &pl_scenarios() {
    static const std::vector<pl_named_scenario> v{
        {"first_alloc_whole_segments",
         [](pl_run &r) {
             r.arm();
             int w = r.alloc(1);
             // The lengths straddle a 512-byte sector: below it, exactly one, above it, and a
             // single byte.
             r.whole(w, 100);
             r.whole(w, 512);
             r.whole(w, 700, 0x20, 5);
             r.whole(w, 1);
         }},
        {"segments_in_parts",
         [](pl_run &r) {
             int w = r.alloc(2);
             r.arm();
             // Three parts form one segment of 300 + 200 + 50 = 550 bytes; the flags mark the
             // first and the last part.
             r.part(w, 300, true, false, 1);
             r.part(w, 200, false, false, 2);
             r.part(w, 50, false, true, 4);
             r.whole(w, 600);
             // 512 + 513 = 1025 bytes: with 512-byte sectors the first part ends on a boundary and
             // the total spills one byte into a third sector.
             r.part(w, 512, true, false);
             r.part(w, 513, false, true);
         }},
        {"batch_boundaries",
         [](pl_run &r) {
             int w = r.alloc(3);
             r.arm();
             // With a batch of 3, the third segment fills the batch and the fourth is left for the
             // explicit flush.
             for (int i = 0; i < 4; ++i) r.whole(w, 200 + 100 * uint32_t(i));
             r.flush(w);
             for (int i = 0; i < 4; ++i) r.whole(w, 90);
         }},
        {"fill_cluster_to_full",
         [](pl_run &r) {
             int w = r.alloc(4);
             r.arm();
             // Until the store reports the cluster full (it seals it then).
             const uint32_t n = r.cfg().C / 1600 + 2;
             // The count must overshoot every geometry. For C = 16384 it is 10 + 2 = 12; a
             // 512-byte record plus 1500 bytes rounded up to 1536 takes 2048, so 12 segments would
             // need 24576 bytes.
             for (uint32_t i = 0; i < n; ++i) r.whole(w, 1500);
             int w2 = r.alloc(5);
             r.whole(w2, 10);
         }},
        {"close",
         [](pl_run &r) {
             int w = r.alloc(6);
             r.whole(w, 400);
             r.whole(w, 400);
             r.arm();
             // With a batch of 3, both segments' index entries are still pending, so this close
             // has to write them as well as seal the cluster.
             r.close(w);
             int w2 = r.alloc(7);
             r.whole(w2, 1000);
             r.close(w2);
         }},
        {"reopen_sealed_and_append",
         [](pl_run &r) {
             int w = r.alloc(8);
             r.whole(w, 300);
             r.whole(w, 1300);
             r.close(w);
             r.arm();
             // The old handle still names its cluster after the close.
             int w2 = r.open_w(r.cid(w));
             r.whole(w2, 250);
             r.whole(w2, 512);
             r.whole(w2, 4);
             r.close(w2);
         }},
        {"free_erase_realloc",
         [](pl_run &r) {
             int a = r.alloc(9);
             r.whole(a, 800);
             r.whole(a, 800);
             r.close(a);
             int b = r.alloc(10);
             r.whole(b, 100);
             r.close(b);
             r.arm();
             r.free_cluster(r.cid(a));
             r.erase_cluster(r.cid(b));
             int c = r.alloc(11); // takes a's cluster again
             // Shorter than a's first segment on purpose. With 512-byte sectors a's second record
             // sat at 2560; now the second record goes to 2048 and its payload starts at 2560,
             // over the stale record.
             r.whole(c, 64);
             r.whole(c, 2000);
             r.close(c);
         }},
        {"format",
         [](pl_run &r) {
             int a = r.alloc(12);
             r.whole(a, 500);
             r.close(a);
             r.arm();
             r.format();
             int b = r.alloc(13);
             r.whole(b, 100);
         }},
        {"flag_changes",
         [](pl_run &r) {
             int w = r.alloc(14);
             for (uint32_t len : {300u, 700u, 100u, 512u, 40u}) r.whole(w, len);
             r.close(w);
             const uint32_t c = r.cid(w);
             int w2 = r.alloc(15);
             // Two segments leave a batch of 3 unfilled, so the later delete on this cluster meets
             // an entry not yet on the device; the 90-byte segment then fills the batch.
             r.whole(w2, 200);
             r.whole(w2, 600);
             r.arm();
             r.delete_seg(c, 1);
             r.recover_seg(c, 1);
             // Segments 2 and 3: times 3000..3500 and 4000..4500.
             r.delete_range(c, 3200, 4100);
             // A cluster being written: the writer's batch takes the flags.
             r.delete_seg(r.cid(w2), 0);
             r.whole(w2, 90);
             r.close(w2);
         }},
        // Loop recording: every data cluster sealed, the oldest freed and
        // taken again by the next writer, twice. A cut anywhere loses no
        // acknowledged segment outside the cluster being recycled.
        {"loop_recycle_oldest",
         [](pl_run &r) {
             std::vector<uint32_t> sealed;
             // Two of the N clusters hold no data, so N = 8 gives six sealed clusters and leaves
             // none free.
             for (uint32_t i = 0; i + 2 < r.cfg().N; ++i) {
                 int w = r.alloc(uint8_t(20 + i));
                 r.whole(w, 300 + 50 * i);
                 r.whole(w, 200);
                 r.close(w);
                 sealed.push_back(r.cid(w));
             }
             r.arm();
             // Needs at least two sealed clusters, hence N of 4 or more.
             for (uint32_t k = 0; k < 2; ++k) {
                 r.free_cluster(sealed[k]);
                 int w = r.alloc(uint8_t(40 + k));
                 r.whole(w, 500);
                 r.whole(w, 120);
                 r.close(w);
             }
         }},
        // Protected recordings: a sealed cluster and the one being written
        // locked, written on, refused to free and erase, unlocked, freed.
        {"lock_changes",
         [](pl_run &r) {
             int a = r.alloc(50);
             r.whole(a, 600);
             r.whole(a, 300);
             r.close(a);
             int b = r.alloc(51);
             r.whole(b, 200);
             r.arm();
             r.lock(r.cid(a), true);
             r.lock(r.cid(b), true);
             r.whole(b, 700);
             r.flush(b);
             r.free_cluster(r.cid(a)); // refused: locked
             r.whole(b, 90);
             r.close(b);
             r.erase_cluster(r.cid(b)); // refused: locked
             int a2 = r.open_w(r.cid(a));
             r.whole(a2, 150);
             r.lock(r.cid(a), false);
             // Written through the same open writer as the 150 bytes before the unlock, so the
             // lock changes between two appends.
             r.whole(a2, 40);
             r.close(a2);
             r.lock(r.cid(b), false);
             r.free_cluster(r.cid(b));
         }},
        {"two_writers_interleaved",
         [](pl_run &r) {
             r.arm();
             int a = r.alloc(16);
             int b = r.alloc(17);
             for (uint32_t i = 0; i < 3; ++i) {
                 r.whole(a, 400 + 37 * i);
                 // b's segment stays open while a writes a whole one, so a cut can fall between
                 // its two parts.
                 r.part(b, 250, true, false);
                 r.whole(a, 5);
                 r.part(b, 300, false, true);
             }
             r.flush(b);
             r.close(a);
             r.whole(b, 1024);
         }},
    };
    return v;
}

} // namespace segvault_test
