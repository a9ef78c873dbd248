// The long sweep: the same scenarios on more geometries, with the
// cluster-info cache and larger batches, every write cut and torn.
#include <gtest/gtest.h>

#include "powerloss_scenarios.h"

namespace segvault_test {
namespace {

// The table is built on the first call and returned by reference, so an index held in a pl_case
// means the same entry in the sweep and in the test's name.
const std::vector<pl_config> &long_configs() {
    static const std::vector<pl_config> v{
        {"C16K_N6_cicache2", 512, 16384, 6, 0, 0, 2},
        {"C16K_N8_batch1_cicache4", 512, 16384, 8, 1, 1, 4},
        {"C32K_N8_batch4_window4_cicache1", 512, 32768, 8, 4, 4, 1},
        {"C64K_N8_batch3_window4", 512, 65536, 8, 3, 4, 0},
        {"C64K_N7_batch16_window16_cicache6", 512, 65536, 7, 16, 16, 6},
        {"C64K_N7_batch4_cicache2_writev", 512, 65536, 7, 4, 0, 2, 1},
        {"C64K_N7_batch4_cicache2_through", 512, 65536, 7, 4, 0, 2, 2},
        {"C16K_N8_S4096_window4_through", 4096, 65536, 8, 0, 4, 0, 2},
        {"C64K_N7_batch16_cicache2_gather", 512, 65536, 7, 16, 0, 2, 3},
        {"C16K_N8_batch1_window1_gather_cached", 512, 16384, 8, 1, 1, 0, 4},
    };
    return v;
}

// A parameter holds two indexes, into long_configs() and pl_scenarios(), and both must stay below
// the sizes of those tables because neither lookup checks its range.
struct pl_case {
    size_t config, scenario;
};

class PowerLossLong : public ::testing::TestWithParam<pl_case> {};

TEST_P(PowerLossLong, EveryCutRecovers) {
    pl_sweep_opts o;
    o.tear_every = 1;
    o.nest_every = 1;
    o.append_every = 1;
    o.append_sweep = true;
    const uint64_t runs =
        pl_sweep(long_configs()[GetParam().config], pl_scenarios()[GetParam().scenario].run, o);
    // Puts the sweep's returned count into the test report, where a drop in coverage shows even
    // though the test passes.
    RecordProperty("runs", std::to_string(runs));
}

// Pairs each configuration with each scenario, scenarios varying fastest: {0,0}, {0,1} and so on,
// then {1,0}.
std::vector<pl_case> all_cases() {
    std::vector<pl_case> v;
    for (size_t i = 0; i < long_configs().size(); ++i)
        for (size_t j = 0; j < pl_scenarios().size(); ++j) v.push_back({i, j});
    return v;
}

// GoogleTest accepts only unique names of letters, digits and underscores here, so configuration
// and scenario names must keep to that.
INSTANTIATE_TEST_SUITE_P(All, PowerLossLong, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<pl_case> &i) {
                             return std::string(pl_scenarios()[i.param.scenario].name) + "_" +
                                    long_configs()[i.param.config].name;
                         });

} // namespace
} // namespace segvault_test
