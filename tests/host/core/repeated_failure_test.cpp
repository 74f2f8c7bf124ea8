// A fault that repeats: told once in full, summed up at most once an
// interval, its end told once; on a clock the test turns, across the wrap
// of the tick count.
#include <gtest/gtest.h>

#include "host/core/repeated_failure.h"

namespace {

using report = repeated_failure::report;
constexpr quint32 kInterval = repeated_failure::kSummaryIntervalMs;

// A printer retried every 500 ms from "start": what each attempt reports.
class RepeatedFailure : public ::testing::TestWithParam<quint32> {
 protected:
  report fail_at(quint32 offset_ms, const QString &reason = "No space left on device") {
    return failure_.failed(reason, GetParam() + offset_ms);
  }
  repeated_failure failure_;
};

TEST_P(RepeatedFailure, TellsTheFirstFailureAndSumsUpTheRepeatsOnceAnInterval) {
  EXPECT_FALSE(failure_.failing());
  EXPECT_EQ(fail_at(0), report::first);
  EXPECT_TRUE(failure_.failing());
  quint32 at = 0;
  int silent = 0;
  for (at = 500; at < kInterval; at += 500) silent += fail_at(at) == report::none ? 1 : 0;
  EXPECT_EQ(silent, static_cast<int>(kInterval / 500) - 1) << "no repeat is told within the interval";
  EXPECT_EQ(fail_at(at), report::summary);
  EXPECT_EQ(failure_.summed_failures(), static_cast<int>(kInterval / 500));
  EXPECT_EQ(failure_.summed_ms(), kInterval);
  // The next interval counts from the summary.
  EXPECT_EQ(fail_at(at + kInterval - 1), report::none);
  EXPECT_EQ(fail_at(at + kInterval), report::summary);
  EXPECT_EQ(failure_.summed_failures(), 2);
  EXPECT_EQ(failure_.summed_ms(), kInterval);
}

// A printer that is missing while nothing waits for it (the default LPT
// port of a machine without one): its repeats tell nothing new until bytes
// are held for it, and a summary then counts every repeat since the first
// line; once nothing is held again, one line says so and the rest is quiet.
TEST_P(RepeatedFailure, RepeatsWhileNothingIsHeldAreSummedUpOnlyOnceSomethingIs) {
  const auto fail_holding = [&](quint32 offset_ms, qint64 held) {
    return failure_.failed_holding("cannot open /dev/lp0", GetParam() + offset_ms, held);
  };
  EXPECT_EQ(fail_holding(0, 0), report::first);
  quint32 at = 500;
  int quiet = 0;
  for (; at <= 10 * kInterval; at += 500) quiet += fail_holding(at, 0) == report::none ? 1 : 0;
  EXPECT_EQ(quiet, static_cast<int>(10 * kInterval / 500)) << "ten minutes without a line";
  EXPECT_EQ(fail_holding(at, 22), report::summary) << "a receipt waits now";
  EXPECT_EQ(failure_.summed_failures(), static_cast<int>(at / 500));
  EXPECT_EQ(failure_.summed_ms(), at);
  EXPECT_EQ(fail_holding(at + kInterval - 1, 22), report::none);
  EXPECT_EQ(fail_holding(at + kInterval, 22), report::summary) << "bytes held are told each interval";
  EXPECT_EQ(fail_holding(at + 2 * kInterval, 0), report::summary) << "and that none are held any more, once";
  for (quint32 later = at + 3 * kInterval; later <= at + 10 * kInterval; later += kInterval) {
    EXPECT_EQ(fail_holding(later, 0), report::none);
  }
}

TEST_P(RepeatedFailure, AnotherReasonIsANewFaultToldInFull) {
  EXPECT_EQ(fail_at(0, "cannot open the queue"), report::first);
  EXPECT_EQ(fail_at(5000, "cannot open the queue"), report::none);
  EXPECT_EQ(fail_at(10000, "cannot start a document"), report::first);
  EXPECT_EQ(fail_at(15000, "cannot start a document"), report::none);
}

TEST_P(RepeatedFailure, ItsEndIsToldOnceAndTheNextFailureInFull) {
  EXPECT_FALSE(failure_.ended()) << "nothing had failed";
  fail_at(0);
  fail_at(500);
  EXPECT_TRUE(failure_.ended());
  EXPECT_FALSE(failure_.failing());
  EXPECT_FALSE(failure_.ended());
  EXPECT_EQ(fail_at(1000), report::first);
}

TEST_P(RepeatedFailure, ASetUpAnewTellsTheNextFailureInFullAndStillItsEnd) {
  fail_at(0);
  EXPECT_EQ(fail_at(500), report::none);
  failure_.tell_next_in_full();
  EXPECT_EQ(fail_at(1000), report::first);
  EXPECT_EQ(fail_at(1500), report::none);
  failure_.tell_next_in_full();
  EXPECT_TRUE(failure_.ended()) << "the fault was told, so is its end";
}

// From a tick count of 0 and from one a little before it wraps.
INSTANTIATE_TEST_SUITE_P(Clocks, RepeatedFailure, ::testing::Values(0u, 0xFFFFFFFFu - 30000u),
                         [](const ::testing::TestParamInfo<quint32> &start) {
                           return start.param == 0 ? std::string("FromZero") : std::string("AcrossTheWrap");
                         });

}  // namespace
