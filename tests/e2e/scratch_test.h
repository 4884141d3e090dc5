// The frame of an end-to-end test: a scratch folder of its own under /tmp and the
// processes the test starts in it. The processes end with the test (a node killed so
// leaves no control-group folder: see Process); the folder goes once the test has passed
// and is kept for a look when it failed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace vumo::e2e {

class ScratchTest : public ::testing::Test {
 protected:
  // The folder is named /tmp/<prefix>-XXXXXX.
  explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    procs_.clear();
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Starts argv[0] in the folder; its output goes to files there named after `name`.
  Process& start(const std::vector<std::string>& argv, const std::string& name) {
    procs_.push_back(std::make_unique<Process>(argv, dir_.string(), name));
    EXPECT_TRUE(procs_.back()->started());
    return *procs_.back();
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Process>> procs_;

 private:
  std::string prefix_;
};

}  // namespace vumo::e2e
