// A client component in one process opens transactions at a server
// component in another (maps at different addresses): the server's
// objects answer to the client objects' handles, last opened first, and
// both sides check every object and message. Once with the registry built
// at run time, once with the one exported at build time and compiled in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "peer_harness.h"
#include "trans_rr_side.h"

namespace {

constexpr uint32_t k_txns = 12;
constexpr int k_serve_ms = 30000;

// KEY REGISTRY TXNS: the client side.
int rr_client(char **a) {
    rr::registry r;
    if (!rr::registry_of(a[1], &r)) return 1;
    mmq_list *l = mmq_list_create(a[0], 0x80000, 8);
    if (!l) return 2;
    int status = 0;
    {
        rr::side c(false, l, uint32_t(std::strtoul(a[2], nullptr, 10)), r);
        if (c.failures.empty() && c.start()) c.serve(k_serve_ms);
        if (c.failures.empty()) c.check_end();
        if (!c.failures.empty()) {
            std::fprintf(stderr, "%s", c.failures.c_str());
            status = 3;
        }
    }
    return mmq_list_destroy(l) == 0 ? status : 4;
}
ORVEX_PEER_ROLE("rr_client", 3, rr_client);

struct list_deleter {
    void operator()(mmq_list *l) const { mmq_list_destroy(l); }
};

class TransRequestReply : public testing::TestWithParam<rr::registry> {};

TEST_P(TransRequestReply, ServerAnswersTheClientObjectsAcrossProcesses) {
    const std::string key = orvex_test::unique_name("trans_rr");
    std::unique_ptr<mmq_list, list_deleter> l(mmq_list_create(key.c_str(), 0x80000, 8));
    ASSERT_TRUE(l);
    {
        // The server's queue is open before the client can send to it.
        rr::side s(true, l.get(), k_txns, GetParam());
        ASSERT_EQ(s.failures, "");
        orvex_test::peer_process client("rr_client", {key, rr::registry_word(GetParam()), std::to_string(k_txns)});
        ASSERT_TRUE(client.started());
        s.serve(k_serve_ms);
        EXPECT_EQ(client.wait(k_serve_ms), 0) << "the client side's failures are on standard error";
        s.check_end();
        EXPECT_EQ(s.failures, "");
        EXPECT_EQ(s.opened, k_txns);
        EXPECT_EQ(s.finished, k_txns);
        // Every handle given out once, none 0.
        std::vector<uint32_t> h = s.handles;
        std::sort(h.begin(), h.end());
        EXPECT_EQ(std::adjacent_find(h.begin(), h.end()), h.end());
        EXPECT_NE(h.front(), 0u);
    }
    // Every message sent by either side was freed by its receiver's table.
    mmq_info info{};
    ASSERT_EQ(mmq_query(l.get(), &info), 0);
    EXPECT_EQ(info.float_msg_counts, 0u);
    EXPECT_EQ(mmq_check(l.get(), __FILE__, __LINE__), 0);
    l.reset();
    orvex_test::expect_no_names_left();
}

INSTANTIATE_TEST_SUITE_P(Registries, TransRequestReply, testing::Values(rr::registry::runtime, rr::registry::exported),
                         [](const testing::TestParamInfo<rr::registry> &i) {
                             return std::string(rr::registry_word(i.param));
                         });

} // namespace
