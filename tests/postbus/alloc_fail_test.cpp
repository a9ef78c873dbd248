// The bus when memory runs out: every operator new an entry makes fails in
// turn (from there on, or that one alone). Each call returns its result or
// its documented failure and never throws; afterwards the list lock is
// free, the map checks, no message floats that was not floating before,
// no name is left in /dev/shm and nothing leaks (ASan).
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fail_new.h"
#include "quiet_capture.h"
#include "msg_header.h"
#include "pack_fixture.h"
#include "pb_test.h"
#include "trans_kit.h"

namespace {

struct list_deleter {
    // Lets unique_ptr end the list also when a failed ASSERT leaves the test early; a named list
    // would otherwise leave its name in /dev/shm.
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};
using list_ptr = std::unique_ptr<mmq_list, list_deleter>;

uint32_t floating(mmq_list *l) {
    // A failed query gives the largest value, so it cannot be mistaken for a count of 0.
    mmq_info info{};
    return mmq_query(l, &info) == 0 ? info.float_msg_counts : ~0u;
}

// The list as a failed call must leave it: lock free (another thread
// takes it: the lock is recursive), map sound, the same messages floating.
void expect_sound(mmq_list *l, uint32_t floating_before, uint64_t n) {
    // The checks allocate too (the thread, the failure texts); the pause keeps the sweep's
    // refusals away from them.
    fail_new::pause p;
    mmq_info info{};
    // Starts at a value that is not success, and the join makes the thread's write visible before
    // q is read.
    int32_t q = -9;
    std::thread([&] { q = mmq_query(l, &info); }).join();
    ASSERT_EQ(q, 0) << "run " << n << ": the list lock is held";
    EXPECT_EQ(info.float_msg_counts, floating_before) << "run " << n;
    EXPECT_EQ(mmq_check(l, __FILE__, __LINE__), 0) << "run " << n;
}

// Finds the key anywhere in the name, since a list may decorate it. A directory that cannot be
// opened gives an empty result.
std::vector<std::string> shm_names(const std::string &key) {
    std::vector<std::string> out;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d))
            if (std::strstr(e->d_name, key.c_str())) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

TEST(BusOutOfMemory, ListsAndQueues) {
    quiet_capture cap;
    // The process id keeps runs side by side from seeing each other's shared memory names.
    const std::string key = "orvex_alloc_" + std::to_string(getpid());
    for (bool once : {false, true}) {
        // Null makes a list without a name, the key a named one. The cast gives both elements one
        // type, without which the braced list would not deduce.
        for (const char *k : {static_cast<const char *>(nullptr), key.c_str()}) {
            // The sweep calls the lambda again and again, moving the refusal on to a later
            // allocation. Only what runs inside armed() meets it; n numbers the run for the
            // messages.
            const uint64_t runs = fail_new::sweep(
                [&](auto &&armed, uint64_t) {
                    mmq_list *l = armed([&] { return mmq_list_create(k, 0x40000, 8); });
                    if (!l) return;
                    // A list made in spite of a refusal works.
                    fail_new::pause p;
                    EXPECT_EQ(mmq_check(l, __FILE__, __LINE__), 0);
                    EXPECT_EQ(mmq_list_destroy(l), 0);
                },
                once);
            // A single run would mean that creation had not been taken through its allocations.
            EXPECT_GT(runs, 1u);
            EXPECT_EQ(shm_names(key), std::vector<std::string>{});
        }
        // Keeps the named list alive so that the next sweep has something to attach to.
        list_ptr held(mmq_list_create(key.c_str(), 0x40000, 8));
        ASSERT_TRUE(held);
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                int32_t r = 1;
                mmq_list *l = armed([&] { return mmq_list_attach(key.c_str(), &r); });
                // The result code and the pointer must agree. r starts at 1, so a successful
                // attach has to write the 0 itself.
                EXPECT_EQ(r, l ? 0 : MMQ_ATTACH_NO_MEMORY);
                // Ends the attached handle only; the check that follows needs the held list still
                // working.
                if (l) mmq_list_destroy(l);
                // The added 1000 tells these runs from those of the queue sweep in the messages.
                expect_sound(held.get(), floating(held.get()), n + 1000);
            },
            once);
        mmq_list *l = held.get();
        const uint32_t base = floating(l);
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                // A message's whole way: open, allocate, save, pick, free, close. Each step runs
                // only if the one before it succeeded, so each can be the one that fails.
                mmq_queue *q = armed([&] { return mmq_open(l, 3); });
                if (q) {
                    void *m = armed([&] { return mmq_alloc(l, 100, __FILE__, __LINE__); });
                    if (m) {
                        const int32_t s = armed([&] { return mmq_save(l, 3, m, 0); });
                        if (s != 0) {
                            EXPECT_EQ(s, -3);
                            // A failed save leaves the message with the caller, who must free it,
                            // or it would stay floating and break the count below. After a
                            // successful save it belongs to the queue.
                            mmq_free(l, m);
                        } else {
                            void *got = armed([&] { return mmq_pick(l, q, 0, nullptr, nullptr, nullptr); });
                            // A pick under refusal may come back empty although the message is
                            // queued. The second pick runs without refusals and must find the same
                            // message, so the failure has not lost it.
                            if (!got) got = pb::pick_within(l, q, 1000);
                            EXPECT_EQ(got, m);
                            EXPECT_EQ(armed([&] { return mmq_free(l, got); }), 0);
                        }
                    }
                    const int32_t c = armed([&] { return mmq_close(l, 3); });
                    if (c != 0) {
                        // A close that failed must have left the queue in a state where closing it
                        // again works.
                        EXPECT_EQ(mmq_close(l, 3), 0) << n;
                    }
                }
                expect_sound(l, base, n);
            },
            once);
        std::vector<char> buf(1 << 16);
        char arg0[] = "dump";
        char *argv[] = {arg0};
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                const int32_t r = armed([&] { return mmq_dump(l, 1, argv, buf.data(), nullptr, 0, 100, 1 << 16); });
                // Either text was written or the call says -1; a result of 0 would be an empty
                // dump passed off as success.
                EXPECT_TRUE(r > 0 || r == -1) << n << " " << r;
                expect_sound(l, base, n);
            },
            once);
        // The list has to go first: its name is in /dev/shm for as long as it lives.
        held.reset();
        EXPECT_EQ(shm_names(key), std::vector<std::string>{});
    }
}

TEST(BusOutOfMemory, MessagePacks) {
    quiet_capture cap;
    list_ptr owner(mmq_list_create(nullptr, 0x100000, 8));
    mmq_list *l = owner.get();
    ASSERT_TRUE(l);
    // The receiving end: the messages below are sent to queue 7 and picked from it.
    mmq_queue *q = mmq_open(l, 7);
    ASSERT_TRUE(q);
    pbt::tree_source src;
    pbt::make_source(src, 3);
    const uint32_t base = floating(l);
    for (bool once : {false, true}) {
        // Built, sent, picked; or each step's failure, nothing left floating.
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                void *m = armed([&] { return pbt::build_tree(l, src); });
                if (m) {
                    const int32_t s = armed(
                        [&] { return msg_send_pack(l, 1, 11, 7, 22, m, nullptr, nullptr, nullptr, __FILE__, __LINE__); });
                    // The send decides who owns the message. On 0 it is queued and has to be
                    // picked before it is freed; on failure it is still the sender's and is freed
                    // directly.
                    if (s == 0) {
                        void *got = pb::pick_within(l, q, 1000);
                        EXPECT_EQ(got, m);
                        mmq_free(l, got);
                    } else {
                        mmq_free(l, m);
                    }
                }
                expect_sound(l, base, n);
            },
            once);
        // Failing builders write their lines (strings built on the heap).
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                // The message and its fields are made outside armed(), so the refusals fall on the
                // failing save alone.
                void *m = msg_create_pack(l, "pbt_tree", 8, pbt::tree_def.magic, 64, __FILE__, __LINE__);
                ASSERT_TRUE(m);
                std::vector<len_str> many(200, src.title);
                auto *fields = static_cast<uint8_t *>(msg_calloc(m, 16));
                ASSERT_TRUE(fields);
                const int32_t r = armed([&] { return msg_save_lenstr_array(m, fields, fields + 8, many.data(), 200); });
                // -3 is expected in each run, whether or not the log line found memory: a refusal
                // while reporting must not change the result.
                EXPECT_EQ(r, -3) << n;
                mmq_free(l, m);
                expect_sound(l, base, n);
            },
            once);
        // A data set.
        std::vector<len_str> keys;
        std::vector<std::string> key_text;
        for (int i = 0; i < 20; ++i) key_text.push_back("key" + std::to_string(i));
        // A loop of its own, after key_text is complete. Short strings keep their characters
        // inside the object, so a vector that grew after a pointer was taken would leave it
        // dangling.
        for (auto &t : key_text) keys.push_back(len_str{uint32_t(t.size()), t.data()});
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                // A set of 20 records, one for each key. A refusal halfway must give null and free
                // what was begun, which the floating count shows.
                void *m = armed([&] {
                    return msg_create_serial_pack_ds_set(l, &pbt::branch_def, 20, keys.data(), nullptr, 1, 2, 0);
                });
                if (m) mmq_free(l, m);
                expect_sound(l, base, n);
            },
            once);
    }
    // The conversions parse JSON, whose values allocate when destroyed:
    // one refusal at a time.
    void *bin = pbt::build_tree(l, src);
    ASSERT_TRUE(bin);
    ASSERT_EQ(msg_send_pack(l, 1, 11, 7, 22, bin, nullptr, nullptr, nullptr, __FILE__, __LINE__), 0);
    ASSERT_EQ(pb::pick_within(l, q, 1000), bin);
    void *json = msg_create_json_pack_by_bin_pack(l, &pbt::tree_def, bin);
    ASSERT_TRUE(json);
    // Both source messages live through the sweep, so the count to return to is taken with them
    // and not from base.
    const uint32_t with_two = floating(l);
    fail_new::sweep(
        [&](auto &&armed, uint64_t n) {
            void *j = armed([&] { return msg_create_json_pack_by_bin_pack(l, &pbt::tree_def, bin); });
            if (j) mmq_free(l, j);
            // Converts back from the JSON message made before the sweep, not from j, which may be
            // null in this run.
            void *b = armed([&] { return msg_create_bin_pack_by_json_pack(l, &pbt::tree_def, json); });
            if (b) mmq_free(l, b);
            expect_sound(l, with_two, n);
        },
        true);
    mmq_free(l, json);
    mmq_free(l, bin);
    EXPECT_EQ(floating(l), base);
}

TEST(BusOutOfMemory, DispatchTimersAndTrace) {
    quiet_capture cap;
    tk::app a;
    ASSERT_TRUE(a.list && a.tbl && a.comp.queue);
    tk::calls.reserve(1 << 16); // the handlers' record never allocates
    // Traced: every message and failure trapped to queue 6, logs too.
    mmq_queue *traps = mmq_open(a.list, 6);
    ASSERT_TRUE(traps);
    a.comp.trace = trace_cb_create("alloc", a.list, 6, 6, TRACE_FLAG_MSG | 2, 0);
    ASSERT_TRUE(a.comp.trace);
    // Taken after the trap queue and the trace block exist, so what they hold is part of the base.
    const uint32_t base = a.floating();
    for (bool once : {false, true}) {
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                // A transaction opened, fed and closed; whatever each
                // dispatch returns, its message is handled or freed. Then
                // messages nobody takes: their failures are trapped.
                a.send("t_nobody_knows", 0x5eedu, 0);
                // Only the dispatch is armed. The send before it has to succeed, or there would be
                // nothing to refuse.
                const int32_t f = armed([&] { return trans_dispatch(&a.comp, a.tbl, 0); });
                EXPECT_LT(f, 0) << n;
                a.send("t_open", tk::magic_of("t_open"), 0);
                int32_t r = armed([&] { return trans_dispatch(&a.comp, a.tbl, 0); });
                EXPECT_TRUE(r == tk::SESS_CREATE || r < 0) << n << " " << r;
                // Looks at the handlers' record and not at r: the handler may have run although
                // the dispatch then failed. Only then is there an object whose handle the closing
                // message can name.
                if (!tk::calls.empty() && tk::calls.back().which == tk::SESS_CREATE) {
                    trans_obj *o = tk::calls.back().obj;
                    a.send("t_close", tk::magic_of("t_close"), o->handle);
                    r = armed([&] { return trans_dispatch(&a.comp, a.tbl, 0); });
                    EXPECT_TRUE(r == tk::SESS_CLOSE || r < 0) << n << " " << r;
                }
                {
                    // What is left (an object, a message) goes with the table.
                    fail_new::pause p;
                    // Dispatches until 0, which means that no message is waiting; a negative
                    // result is one more message dealt with.
                    while (trans_dispatch(&a.comp, a.tbl, 0) != 0) {
                    }
                    EXPECT_EQ(trans_destroy_table(a.tbl), 0);
                    // Both pointers must change together, since the component would otherwise keep
                    // the destroyed table. The new table gives the next run a start without
                    // objects.
                    a.tbl = a.comp.tbl = trans_create_table();
                    ASSERT_EQ(trans_bind_classes(a.tbl, a.reg), 0);
                }
                // The records point to objects that went with the table, and the next run's test
                // of the last record must not find them. clear() keeps the reserved capacity.
                tk::calls.clear();
                {
                    fail_new::pause p;
                    // Trapped messages count as floating, so the trap queue is emptied before the
                    // count is compared with base.
                    pb::drain(a.list, traps);
                }
                expect_sound(a.list, base, n);
            },
            once);
    }
    trace_cb_destroy(a.comp.trace);
    // The component outlives the trace block, and the parts below use it again.
    a.comp.trace = nullptr;
    // Timers on the component's context.
    a.comp.timer_ctx = timer_ex_ctx_create("alloc", nullptr);
    ASSERT_TRUE(a.comp.timer_ctx);
    fail_new::sweep([&](auto &&armed, uint64_t) {
        mtimer *t = armed([&] { return mtimer_start(&a.comp, 60000, TIMER_EX_ONCE, 1, 2, 3); });
        if (t) {
            // A timer that was started must also stop when memory is short, as stopping is the way
            // to clean up.
            EXPECT_EQ(armed([&] { return mtimer_stop(t); }), 0);
        }
    });
    EXPECT_EQ(mtimer_stop_comp(&a.comp), 0u) << "no timer left running";
    // Destroyed only after the component's timers are known to be stopped.
    EXPECT_EQ(timer_ex_ctx_destroy(a.comp.timer_ctx), 0);
    a.comp.timer_ctx = nullptr;
    // Trace blocks and traps.
    for (bool once : {false, true}) {
        fail_new::sweep(
            [&](auto &&armed, uint64_t n) {
                trace_cb *cb = armed([&] { return trace_cb_create("alloc", a.list, a.comp.id, 0, 3, 0); });
                if (cb) {
                    const int32_t r = armed([&] {
                        return trace(cb, TRACE_TYPE_INFO, "some text", __FILE__, __LINE__, 1, 2, 3, 4, nullptr);
                    });
                    // -2 is the one failure accepted here; the trace block must still be destroyed
                    // normally after it.
                    EXPECT_TRUE(r == 0 || r == -2) << n << " " << r;
                    EXPECT_EQ(trace_cb_destroy(cb), 0);
                }
                fail_new::pause p;
                // This time the traps go to the component's own queue, so that one is emptied
                // before counting.
                pb::drain(a.list, a.comp.queue);
                expect_sound(a.list, base, n);
            },
            once);
    }
}

} // namespace
