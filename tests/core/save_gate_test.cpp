#include "core/save_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace of {
namespace {

using namespace std::chrono_literals;

TEST(SaveGate, DrainWaitsForSavesInProgressAndHoldsBackNewOnes) {
  // Outlives the test: the save held back below waits on it until the process ends.
  SaveGate& gate = *new SaveGate;
  auto held = std::make_unique<SaveGate::Pass>(gate);
  EXPECT_EQ(gate.inProgress(), 1u);
  // A save that does not finish in time: the drain gives up at its limit.
  EXPECT_FALSE(gate.closeAndDrain(20ms));
  EXPECT_TRUE(gate.closed());

  // A save that would begin after the close waits; the one in progress finishing ends the drain.
  std::atomic<bool> entered{false};
  std::thread late([&] {
    SaveGate::Pass pass(gate);
    entered = true;
  });
  std::thread finish([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  EXPECT_TRUE(gate.closeAndDrain(30s));
  finish.join();
  EXPECT_FALSE(entered);
  late.detach();  // stays held back for good, as at a stop
}

}  // namespace
}  // namespace of
