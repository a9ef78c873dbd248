// A directory of a test run's own (by pid) under the test temp dir, made at
// start and removed with everything in it when the run ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testkit {

class run_dir {
public:
    explicit run_dir(const std::string &name)
        : path_(::testing::TempDir() + name + "_" + std::to_string(getpid())) {
        mkdir(path_.c_str(), 0755);
        ::testing::AddGlobalTestEnvironment(new remover(path_));
    }
    const std::string &path() const { return path_; }

private:
    struct remover : ::testing::Environment {
        explicit remover(std::string p) : path(std::move(p)) {}
        void TearDown() override { std::filesystem::remove_all(path); }
        std::string path;
    };
    std::string path_;
};

} // namespace testkit
