/*
 * Checks the size cap of the log file, the timer values derived from T1 and the order in which the
 * timer queue runs its callbacks. Log and Timer keep static settings, so those tests put them back
 * at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sip/Log.h"
#include "sip/Timer.h"

namespace sip {
namespace {

TEST(Log, FileIsCappedAndRolledOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("sip-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "sip.log").string();
  Log::initialize(Log::File, Log::StdErr, "test", path);
  Log::setMaxByteCount(4096);
  // Over 9400 bytes of text, more than two files of 4096, so the oldest lines must be dropped.
  for (int i = 0; i < 200; ++i) SIP_LOG(Log::Stack, "line " << i << " " << std::string(40, 'x'));
  Log::setMaxByteCount(0);
  Log::initialize(Log::File, Log::None, "test", "");
  EXPECT_LE(std::filesystem::file_size(path), 4096u);
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 4096u);
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  std::filesystem::remove_all(dir);
}

TEST(Timer, T1RefusesNonPositiveAndDerivesTheOthers) {
  ASSERT_TRUE(Timer::resetT1(100));
  EXPECT_FALSE(Timer::resetT1(0));
  EXPECT_FALSE(Timer::resetT1(-5));
  // The refused values left T1 as it was.
  EXPECT_EQ(Timer::T1(), 100u);
  EXPECT_EQ(Timer::T2(), 800u);
  EXPECT_EQ(Timer::T4(), 1000u);
  EXPECT_EQ(Timer::TB(), 6400u);
  Timer::resetT1(500);
}

TEST(TimerQueue, RunsInDeadlineOrderAndHonoursCancel) {
  TimerQueue q;
  std::string order;
  q.add(30, [&] { order += 'c'; });
  auto b = q.add(20, [&] { order += 'b'; });
  q.add(10, [&] {
    order += 'a';
    // Due at 15, inside the current runDue(25), so it runs in the same pass.
    q.add(15, [&] { order += 'n'; });  // added while running, still due
  });
  q.cancel(b);
  q.runDue(25);
  EXPECT_EQ(order, "an");
  EXPECT_EQ(q.next(), 30);
  q.runDue(30);
  EXPECT_EQ(order, "anc");
  EXPECT_FALSE(q.next());
}

}  // namespace
}  // namespace sip
