// Every scenario on every geometry, the power cut after each write in turn;
// tears and nested cuts inside the recovery open at selected writes.
#include <gtest/gtest.h>

#include "powerloss_scenarios.h"

namespace segvault_test {
namespace {

struct pl_case {
    size_t config, scenario;
};

class PowerLoss : public ::testing::TestWithParam<pl_case> {};

TEST_P(PowerLoss, EveryCutRecovers) {
    const pl_config &c = pl_configs()[GetParam().config];
    const pl_named_scenario &sc = pl_scenarios()[GetParam().scenario];
    pl_sweep_opts o;
    o.tear_every = 1;
    o.nest_every = 1;
    o.append_every = 1;
    RecordProperty("runs", std::to_string(pl_sweep(c, sc.run, o)));
}

std::vector<pl_case> all_cases() {
    std::vector<pl_case> v;
    for (size_t i = 0; i < pl_configs().size(); ++i)
        for (size_t j = 0; j < pl_scenarios().size(); ++j) v.push_back({i, j});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, PowerLoss, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<pl_case> &i) {
                             return std::string(pl_scenarios()[i.param.scenario].name) + "_" +
                                    pl_configs()[i.param.config].name;
                         });

} // namespace
} // namespace segvault_test
