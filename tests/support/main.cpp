// Entry point of the integration tests: starts the shared throwaway MariaDB
// server once, runs every test against it, and stops it at the end.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_server.h"

namespace {

class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string err = corvane::testing::sharedServer().Start();
    if (!err.empty()) {
      std::fprintf(stderr, "cannot start the test server: %s\n", err.c_str());
      std::exit(1);
    }
  }
  void TearDown() override { corvane::testing::sharedServer().Stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ServerEnvironment);
  return RUN_ALL_TESTS();
}
