// The logs clean-up while a service still writes its log: a real process
// holds the log open as its standard output, as the services do.
#include <gtest/gtest.h>

#include "maintenance/fixture.h"

namespace marrowby::maintenance::testing {

namespace {

using namespace std::chrono_literals;

class ServiceLogTest : public MaintenanceTest {};

TEST_F(ServiceLogTest, TheSpaceIsFreedAndLaterOutputStillLandsInTheLog) {
  env_->use_real_clock();
  const fs::path log = data_root_ / "logs" / "analysis-api.log";
  const fs::path go = tmp_ / "go";
  fs::create_directories(log.parent_path());
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "echo before-the-clean-up; while [ ! -e \"$GO\" ]; do sleep 0.02; done; echo after"};
  request.environment = {{"GO", go.string()}, {"PATH", "/usr/bin:/bin"}};
  request.output_file = log;
  auto child = env_->spawn(request);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(eventually([&] { return read(log) == "before-the-clean-up\n"; }));

  auto answer = invoke("cleanup_logs");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (OrderedJson{{"freed_bytes", 20}}));
  EXPECT_EQ(fs::file_size(log), 0u);

  write_bytes(go, 0);
  ASSERT_TRUE(eventually([&] {
    auto done = child->try_wait();
    return done && done->exited;
  }));
  // Nothing but the later output: no hole where the cut-off text was.
  EXPECT_EQ(read(log), "after\n");
}

}  // namespace

}  // namespace marrowby::maintenance::testing
