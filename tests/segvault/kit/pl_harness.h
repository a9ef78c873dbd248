// Power-loss harness: runs a scenario against the emulated device with the
// power cut after the k-th write (optionally tearing it), keeps a model of
// what was acknowledged before the cut, then opens the image with a new
// store handle and checks it against the model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu_dev.h"
#include "segvault.h"

namespace segvault_test {

struct pl_config {
    const char *name;
    uint32_t S, C, N;
    uint32_t seg_cache, window;
    uint32_t ci_cache = 0; // cluster-info cache sectors
    // 0: dev_write only; 1: through emu_dev::cb_writev as a device of
    // whole blocks; 2: the same with SMSS_DEV_WRITE_THROUGH (one write per
    // whole segment); 3: whole blocks with SMSS_DEV_GATHER (write-behind);
    // 4: SMSS_DEV_GATHER alone.
    int writev = 0;
    bool gathers() const { return writev >= 3; }
};

// A segment as the store must give it back.
struct pl_seg {
    smss_seg_info info{};      // flags, type, triggers, data_len, times, refer
    std::vector<uint8_t> bytes;
};

struct pl_cluster {
    bool busy = false;
    uint8_t owner_seed = 0;
    std::vector<pl_seg> segs;
    bool locked = false; // SMSS_CLUSTER_FLAG_LOCKED acknowledged
    // With write-behind, segments acknowledged after the last operation
    // other than a segment write may still be in the writer's buffer: a
    // cut keeps segs[0, j) for some j >= durable.
    size_t durable = 0;
};

enum class pl_op { none, seg, alloc, free, erase, format, flag, lock, other };

// The acknowledged state, plus the one operation the cut fell into.
struct pl_model {
    bool formatted = false;
    std::map<uint32_t, pl_cluster> cl; // every data cluster
    pl_op cut_op = pl_op::none;
    uint32_t cut_cid = 0;
    uint8_t cut_owner = 0;
    bool cut_seg_ok = false; // the cut segment's write had returned 0
    pl_seg cut_seg;
    // A cut flag change: segments are flagged in this order, so a prefix
    // of them carries cut_bits.
    std::vector<uint32_t> cut_sids;
    uint8_t cut_bits = 0;
};

// Where the cut falls: after write k of the armed part (0: never), the
// k-th write torn when tear is set.
struct pl_cut {
    uint64_t k = 0;
    int tear = 0; // 0 or an emu_dev::tear_kind
};

class pl_run {
public:
    pl_run(const pl_config &c, pl_cut cut);
    // Resumes on a device image whose state is `start` (no format).
    pl_run(const pl_config &c, pl_cut cut, const std::vector<uint8_t> &image, const pl_model &start);
    ~pl_run();

    // Everything before arm() is preparation and always lands.
    void arm();
    bool stopped() const { return stopped_; }
    uint64_t armed_writes() const;

    // Operations; each is a no-op once the cut has happened. Slots name
    // the handles the scenario holds.
    int alloc(uint8_t owner_seed);
    void whole(int slot, uint32_t len, uint8_t flag_bits = 0, uint8_t trigger = 0);
    // One chunk: start/end flags as given.
    void part(int slot, uint32_t len, bool start, bool end, uint8_t trigger = 0);
    void flush(int slot);
    void close(int slot);
    int open_w(uint32_t cid);
    void free_cluster(uint32_t cid);
    void erase_cluster(uint32_t cid);
    // smss_cluster_lock; free and erase of a locked cluster are refused.
    void lock(uint32_t cid, bool locked);
    // Flag changes through a reader opened for the call.
    void delete_seg(uint32_t cid, uint32_t sid);
    void recover_seg(uint32_t cid, uint32_t sid);
    // Every segment whose start or end lies in [from, to].
    void delete_range(uint32_t cid, uint64_t from, uint64_t to);
    void format();
    // Destroys the handle (its writes are part of the run).
    void finish();

    uint32_t cid(int slot) const;
    emu_dev &dev() { return *dev_; }
    const pl_config &cfg() const { return cfg_; }
    pl_model &model() { return model_; }
    smss_dev *h() { return h_; }

private:
    struct slot_rec {
        smss_cluster_hdl *h;
        uint32_t cid;
        pl_seg pending; // chunks of the segment being written
        bool has_pending = false;
    };
    template <class F> bool op(pl_op kind, uint32_t cid, F &&f);
    pl_seg make_seg(uint32_t len, uint8_t flag_bits, uint8_t trigger);
    template <class F> void flag_op(uint32_t cid, std::vector<uint32_t> sids, uint8_t bits, F &&call);

    pl_config cfg_;
    pl_cut cut_;
    std::unique_ptr<emu_dev> dev_;
    smss_dev_ctrl ctrl_{};
    smss_dev *h_ = nullptr;
    pl_model model_;
    std::vector<slot_rec> slots_;
    uint64_t armed_at_ = 0;
    bool armed_ = false, stopped_ = false;
    uint64_t t_ = 1000;
    uint32_t seed_ = 1;
};

using pl_scenario = std::function<void(pl_run &)>;

struct pl_sweep_opts {
    // Tear every write whose number is a multiple of this (0: none).
    uint64_t tear_every = 0;
    // Nest a second cut inside the recovery open for these k (multiple of;
    // 0: none), every write of that open in turn.
    uint64_t nest_every = 0;
    // Append after recovery, cut again and reopen for these k (multiple of).
    uint64_t append_every = 1;
    // For those k, the append itself is cut after each of its writes in
    // turn (instead of only after its last acknowledgement).
    bool append_sweep = false;
};

// Opens the image with a new handle and checks every invariant against the
// model; on success *settled gets the state found (no operation cut).
// Returns "" or the first broken invariant.
std::string pl_verify(emu_dev &dev, const pl_config &c, const pl_model &m, pl_model *settled);

// Runs the scenario once uncut (its write count), then for every cut point.
// Returns the number of runs; failures are reported through gtest.
uint64_t pl_sweep(const pl_config &c, const pl_scenario &sc, const pl_sweep_opts &o);

} // namespace segvault_test
