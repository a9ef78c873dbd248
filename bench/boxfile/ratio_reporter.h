// Console output plus the mean real time of each benchmark, so that main
// can print how the candidates compare once the run is over.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.iterations > 0 && !r.error_occurred) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Time of the benchmark whose name starts with prefix; 0 if it did not run.
    double time_of(const char *prefix) const {
        for (const auto &[name, t] : ms_)
            if (name.rfind(prefix, 0) == 0) return t;
        return 0.0;
    }

private:
    std::map<std::string, double> ms_;
};
