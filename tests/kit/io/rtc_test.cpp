// The calendar arithmetic, the guest forms of dates and ticks, and the sceRtc functions.

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "kit/io/rtc.h"
#include "sys_fixture.h"

namespace sys_test {
namespace {

using halvard::rtc::DateTime;
namespace rtc = halvard::rtc;

std::string text(const DateTime& d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%06u", d.year, d.month, d.day, d.hour,
                  d.minute, d.second, d.microsecond);
    return buffer;
}

// Days count from 1 January of year 1 as day 0, and ticks are microseconds from that midnight.
// 719'162 days of 86'400'000'000 ticks give the tick of 1970.
TEST(Calendar, KnownDays) {
    EXPECT_EQ(rtc::days_from_civil(1, 1, 1), 0);
    EXPECT_EQ(rtc::days_from_civil(1970, 1, 1), 719'162);
    EXPECT_EQ(rtc::to_tick({1970, 1, 1, 0, 0, 0, 0}), rtc::unix_epoch_tick);
    EXPECT_EQ(rtc::unix_epoch_tick, 0x00DCBFFEFF2BC000u);
    // Weekdays count from Sunday as 0, so the Thursday that began 1970 is 4.
    EXPECT_EQ(rtc::day_of_week(1, 1, 1), 1);
    EXPECT_EQ(rtc::day_of_week(1970, 1, 1), 4);
    EXPECT_EQ(rtc::day_of_week(2000, 2, 29), 2);
    // 1900 divides by 100 but not by 400 and is a common year; 2000 divides by 400 and is a leap
    // year. A month outside 1 to 12 has 0 days.
    EXPECT_EQ(rtc::days_in_month(1900, 2), 28);
    EXPECT_EQ(rtc::days_in_month(2000, 2), 29);
    EXPECT_EQ(rtc::days_in_month(2023, 4), 30);
    EXPECT_EQ(rtc::days_in_month(2024, 13), 0);
    EXPECT_EQ(rtc::days_in_month(2024, 0), 0);
    // A month past 12 counts the whole year and no more.
    EXPECT_EQ(rtc::days_from_civil(2023, 14, 1), rtc::days_from_civil(2024, 1, 1));
    EXPECT_EQ(text(rtc::from_tick(0)), "0001-01-01 00:00:00.000000");
    EXPECT_EQ(text(rtc::from_tick(rtc::unix_epoch_tick)), "1970-01-01 00:00:00.000000");
    EXPECT_EQ(text(rtc::from_tick(*rtc::to_tick({9999, 12, 31, 23, 59, 59, 999'999}))), "9999-12-31 23:59:59.999999");
}

TEST(Calendar, ToTickRejectsDatesOutsideTheCalendar) {
    // Each date has one field just outside its range, so no other check can hide a missing one.
    // Second 60 is refused too: there are no leap seconds.
    const std::vector<DateTime> invalid = {
        {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0}, {2023, 0, 1, 0, 0, 0, 0},
        {2023, 13, 1, 0, 0, 0, 0}, {2023, 4, 31, 0, 0, 0, 0}, {2023, 1, 0, 0, 0, 0, 0},  {2023, 1, 1, 24, 0, 0, 0},
        {2023, 1, 1, 0, 60, 0, 0}, {2023, 1, 1, 0, 0, 60, 0}, {2023, 1, 1, 0, 0, 0, 1'000'000},
        {2023, 1, 1, -1, 0, 0, 0},
    };
    for (const DateTime& d : invalid)
        EXPECT_FALSE(rtc::to_tick(d).has_value()) << text(d);
    EXPECT_TRUE(rtc::to_tick({2024, 2, 29, 0, 0, 0, 0}).has_value());
    EXPECT_TRUE(rtc::to_tick({9999, 12, 31, 23, 59, 59, 999'999}).has_value());
}

TEST(Calendar, EveryDayFrom1900To2100RoundTripsOneDayApart) {
    uint64_t previous = 0;
    // The starting weekday comes from the function under test, so the loop proves only that each
    // day follows the last; KnownDays fixes the absolute values. A previous of 0 means no day yet,
    // which no tick from 1900 on can equal.
    int weekday = rtc::day_of_week(1899, 12, 31);
    for (int year = 1900; year <= 2100; ++year)
        for (int month = 1; month <= 12; ++month)
            for (int day = 1; day <= rtc::days_in_month(year, month); ++day) {
                // A time with every part nonzero shows that the time of day survives the round
                // trip along with the date.
                const DateTime d{year, month, day, 13, 7, 42, 123'456};
                const std::optional<uint64_t> tick = rtc::to_tick(d);
                ASSERT_TRUE(tick) << text(d);
                ASSERT_EQ(rtc::from_tick(*tick), d) << text(d);
                if (previous != 0) {
                    ASSERT_EQ(*tick - previous, rtc::ticks_per_day) << text(d);
                }
                previous = *tick;
                weekday = (weekday + 1) % 7;
                ASSERT_EQ(rtc::day_of_week(year, month, day), weekday) << text(d);
            }
}

TEST(Calendar, SampledDatesFromYear1To9999RoundTrip) {
    // A fixed seed gives the same dates on every run. The remainders are taken directly because
    // the standard fixes this generator's output but not that of its distributions.
    std::mt19937 random(19);
    for (int year = 1; year <= 9999; ++year) {
        for (int sample = 0; sample < 3; ++sample) {
            DateTime d;
            d.year = year;
            d.month = 1 + static_cast<int>(random() % 12);
            // The day is drawn after the month, since its upper limit depends on the month and on
            // leap years.
            d.day = 1 + static_cast<int>(random() % static_cast<unsigned>(rtc::days_in_month(year, d.month)));
            d.hour = static_cast<int>(random() % 24);
            d.minute = static_cast<int>(random() % 60);
            d.second = static_cast<int>(random() % 60);
            d.microsecond = random() % 1'000'000;
            const std::optional<uint64_t> tick = rtc::to_tick(d);
            ASSERT_TRUE(tick) << text(d);
            ASSERT_EQ(rtc::from_tick(*tick), d) << text(d);
        }
        // The year's last moment and the next year's first are one microsecond apart.
        if (year < 9999) {
            ASSERT_EQ(*rtc::to_tick({year + 1, 1, 1, 0, 0, 0, 0}) - *rtc::to_tick({year, 12, 31, 23, 59, 59, 999'999}),
                      1u)
                << year;
        }
    }
}

TEST(Calendar, FromTickAcceptsEveryTick) {
    // The largest tick lies more than 584'000 years after year 1. from_tick still has to give a
    // real month and day there, although to_tick stops at year 9999.
    const DateTime last = rtc::from_tick(~uint64_t{0});
    EXPECT_GT(last.year, 9999);
    EXPECT_GE(last.month, 1);
    EXPECT_LE(last.month, 12);
    EXPECT_LE(last.day, rtc::days_in_month(last.year, last.month));
}

class Rtc : public SystemTest {
protected:
    void put_date(uint32_t address, const DateTime& d) { halvard::write_date(memory(), address, d); }
    DateTime date_at(uint32_t address) { return halvard::read_date(memory(), address); }
    // Calls a guest function by name and returns its 32-bit result. The method has the same name
    // as the namespace alias, but a name before :: is looked up only among namespaces and types,
    // so rtc::to_tick still works in the tests.
    uint32_t rtc(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceRtc", name, args);
    }
};

TEST_F(Rtc, DateRecordLayout) {
    put_date(scratch, {2024, 7, 15, 21, 5, 59, 654'321});
    const uint16_t fields[] = {2024, 7, 15, 21, 5, 59};
    // Six 16-bit fields fill bytes 0 to 11 and the 32-bit microseconds follow at 12, 16 bytes in
    // all.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(memory().load16(scratch + 2 * i), fields[i]) << i;
    EXPECT_EQ(memory().load32(scratch + 12), 654'321u);
    // Fields are unsigned 16-bit in the guest: no sign comes back.
    memory().store16(scratch, 0xFFFF);
    EXPECT_EQ(date_at(scratch).year, 65535);
}

TEST_F(Rtc, GetTickSetTickAndCheckValid) {
    const DateTime d{2000, 2, 29, 12, 34, 56, 789};
    put_date(scratch, d);
    EXPECT_EQ(rtc("sceRtcGetTick", {scratch, scratch + 0x20}), 0u);
    EXPECT_EQ(load64(scratch + 0x20), *rtc::to_tick(d));
    // A null output address is accepted, and the result still tells whether the date is valid.
    EXPECT_EQ(rtc("sceRtcGetTick", {scratch, 0}), 0u);
    EXPECT_EQ(rtc("sceRtcCheckValid", {scratch}), 0u);

    store64(scratch + 0x40, rtc::unix_epoch_tick + 1);
    // The destination comes first here, the reverse of sceRtcGetTick.
    EXPECT_EQ(rtc("sceRtcSetTick", {scratch + 0x60, scratch + 0x40}), 0u);
    EXPECT_EQ(date_at(scratch + 0x60), (DateTime{1970, 1, 1, 0, 0, 0, 1}));

    put_date(scratch, {2023, 2, 29, 0, 0, 0, 0});
    // The marker shows that a refused date leaves the output untouched.
    store64(scratch + 0x20, 0x1111);
    EXPECT_EQ(rtc("sceRtcGetTick", {scratch, scratch + 0x20}), 0xFFFFFFFFu);
    EXPECT_EQ(load64(scratch + 0x20), 0x1111u);
    EXPECT_EQ(rtc("sceRtcCheckValid", {scratch}), 0xFFFFFFFFu);
}

TEST_F(Rtc, CompareTickIsUnsignedOverBothWords) {
    struct Case {
        uint64_t a, b;
        uint32_t result;
    };
    // The second and third pairs come out wrong if the low words decide, and the last if the tick
    // is taken as signed. Less than is -1, seen as 0xFFFFFFFF in the 32-bit result.
    const Case cases[] = {
        {5, 5, 0},
        {0x0000000100000000, 0x00000000FFFFFFFF, 1},
        {0x00000000FFFFFFFF, 0x0000000100000000, 0xFFFFFFFF},
        {0x8000000000000000, 1, 1},
    };
    for (const Case& c : cases) {
        store64(scratch, c.a);
        store64(scratch + 8, c.b);
        EXPECT_EQ(rtc("sceRtcCompareTick", {scratch, scratch + 8}), c.result) << c.a << " " << c.b;
    }
}

TEST_F(Rtc, TickAddFunctions) {
    struct Case {
        const char* name;
        uint32_t a2, a3;
        uint64_t expected_delta;
    };
    const uint64_t hour = 3'600'000'000;
    // Ticks, microseconds and seconds take a 64-bit amount with its low word in a2, so 0xFFFFFFFF
    // seconds with a zero a3 is a large positive number. Hours and weeks take a2 alone as signed:
    // the 7 in a3 changes nothing and 0xFFFFFFFE weeks is minus two. Negative amounts are written
    // as unsigned values that wrap in the addition below.
    const Case cases[] = {
        {"sceRtcTickAddTicks", 5, 1, (uint64_t{1} << 32) + 5},
        {"sceRtcTickAddMicroseconds", 0xFFFFFFFF, 0xFFFFFFFF, ~uint64_t{0}},  // minus one
        {"sceRtcTickAddSeconds", 0xFFFFFFFF, 0, 4'294'967'295ull * 1'000'000},
        {"sceRtcTickAddMinutes", 2, 0, 120'000'000},
        {"sceRtcTickAddHours", 0xFFFFFFFF, 7, static_cast<uint64_t>(-static_cast<int64_t>(hour))},
        {"sceRtcTickAddDays", 3, 0, 3 * 86'400'000'000ull},
        {"sceRtcTickAddWeeks", 0xFFFFFFFE, 0, static_cast<uint64_t>(-2 * 604'800'000'000ll)},
    };
    const uint64_t source = rtc::unix_epoch_tick;
    for (const Case& c : cases) {
        store64(scratch, source);
        // Cleared so that a call that stores nothing cannot pass on the previous case's result.
        store64(scratch + 8, 0);
        EXPECT_EQ(rtc(c.name, {scratch + 8, scratch, c.a2, c.a3}), 0u) << c.name;
        EXPECT_EQ(load64(scratch + 8), source + c.expected_delta) << c.name;
        EXPECT_EQ(load64(scratch), source) << c.name;
    }
}

TEST_F(Rtc, Time64AndSmallAnswers) {
    // One second before 1970 is a valid date but has no answer here: the call fails and the 77
    // stays.
    put_date(scratch, {1969, 12, 31, 23, 59, 59, 0});
    store64(scratch + 0x20, 77);
    EXPECT_EQ(rtc("sceRtcGetTime64_t", {scratch, scratch + 0x20}), 0xFFFFFFFFu);
    EXPECT_EQ(load64(scratch + 0x20), 77u);
    // The fraction is dropped, not rounded: 1.999999 seconds give 1.
    put_date(scratch, {1970, 1, 1, 0, 0, 1, 999'999});
    EXPECT_EQ(rtc("sceRtcGetTime64_t", {scratch, scratch + 0x20}), 0u);
    EXPECT_EQ(load64(scratch + 0x20), 1u);
    // This moment is 2^31 seconds after 1970, one more than a signed 32-bit time can hold, so it
    // shows that the full 64-bit value is stored.
    put_date(scratch, {2038, 1, 19, 3, 14, 8, 0});
    EXPECT_EQ(rtc("sceRtcGetTime64_t", {scratch, scratch + 0x20}), 0u);
    EXPECT_EQ(load64(scratch + 0x20), 0x80000000u);
    put_date(scratch, {2023, 2, 29, 0, 0, 0, 0});
    EXPECT_EQ(rtc("sceRtcGetTime64_t", {scratch, 0}), 0xFFFFFFFFu);

    EXPECT_EQ(rtc("sceRtcGetTickResolution"), 1'000'000u);
    EXPECT_EQ(rtc("sceRtcGetDayOfWeek", {2000, 2, 29}), 2u);
    EXPECT_EQ(rtc("sceRtcGetDaysInMonth", {2000, 2}), 29u);
    EXPECT_EQ(rtc("sceRtcGetDaysInMonth", {2000, 13}), 0u);
    EXPECT_EQ(rtc("sceRtcIsLeapYear", {1900}), 0u);
    EXPECT_EQ(rtc("sceRtcIsLeapYear", {2000}), 1u);
}

TEST_F(Rtc, CurrentClockMovesWithVirtualTimeOnly) {
    EXPECT_EQ(rtc("sceRtcGetCurrentTick", {scratch}), 0u);
    const uint64_t first = load64(scratch);
    EXPECT_EQ(rtc("sceRtcGetCurrentTick", {scratch}), 0u);
    // The guest's clock has not moved between the two calls, so the ticks are equal however much
    // real time passed.
    EXPECT_EQ(load64(scratch), first);
    EXPECT_EQ(rtc("sceRtcGetCurrentTick", {0}), 0u);
    k().now_us += 2'500'000;
    rtc("sceRtcGetCurrentTick", {scratch});
    EXPECT_EQ(load64(scratch), first + 2'500'000);
    // The wall clock counts from 1970 and has already moved by the 2.5 seconds added above; taking
    // them off and adding the epoch gives the first tick again.
    EXPECT_EQ(first, rtc::guest_wall_clock_us() - 2'500'000 + rtc::unix_epoch_tick);

    // The current clock in UTC, moved by a1 minutes.
    rtc("sceRtcGetCurrentClock", {scratch + 0x20, 0});
    rtc("sceRtcGetCurrentClock", {scratch + 0x40, 60});
    // The offset is signed and passed as its 32-bit pattern; 90 minutes are 5'400'000'000
    // microseconds.
    rtc("sceRtcGetCurrentClock", {scratch + 0x60, static_cast<uint32_t>(-90)});
    const uint64_t now = *rtc::to_tick(date_at(scratch + 0x20));
    EXPECT_EQ(now, load64(scratch));
    EXPECT_EQ(*rtc::to_tick(date_at(scratch + 0x40)), now + 3'600'000'000);
    EXPECT_EQ(*rtc::to_tick(date_at(scratch + 0x60)), now - 5'400'000'000);

    // Local time: the host's conversion of the same moment.
    rtc("sceRtcGetCurrentClockLocalTime", {scratch + 0x80});
    // localtime_r works in whole seconds, so the microseconds are carried over separately. Using
    // the host's own conversion keeps the test valid in any time zone; tm counts years from 1900
    // and months from 0.
    const uint64_t wall = load64(scratch) - rtc::unix_epoch_tick;
    const std::time_t seconds = static_cast<std::time_t>(wall / 1'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    EXPECT_EQ(date_at(scratch + 0x80), (DateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                                 local.tm_min, local.tm_sec, static_cast<uint32_t>(wall % 1'000'000)}));
}

TEST_F(Rtc, AccumulativeTimeIsTheVirtualClockInTwoWords) {
    // The value needs more than 32 bits, so losing the high word of the result would show.
    k().now_us = 0x0000000123456789;
    rtc("sceRtcGetAccumulativeTime");
    EXPECT_EQ(wide_result(), 0x0000000123456789u);
}

TEST_F(Rtc, UnverifiedFunctionsSpeakOnceAndTheClockFunctionsNever) {
    testing::internal::CaptureStderr();
    // Two calls with one name must give a single line.
    halvard::rtc_unverified("sceRtcTestOnly");
    halvard::rtc_unverified("sceRtcTestOnly");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[rtc] sceRtcTestOnly (UNVERIFIED: no game traced yet)\n");

    put_date(scratch, {2020, 1, 1, 0, 0, 0, 0});
    testing::internal::CaptureStderr();
    // An earlier test in the same process may already have used up this function's notice, so both
    // silence and exactly one line are right. Three calls make a repeated notice visible.
    for (int i = 0; i < 3; ++i)
        rtc("sceRtcGetTick", {scratch, 0});
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.empty() || first == "[rtc] sceRtcGetTick (UNVERIFIED: no game traced yet)\n") << first;

    testing::internal::CaptureStderr();
    // sceRtcGetTick has certainly been called by now, so it must be silent. The other functions
    // must print nothing even if this is their first call in the process.
    rtc("sceRtcGetTick", {scratch, 0});
    rtc("sceRtcGetTime64_t", {scratch, 0});
    rtc("sceRtcGetCurrentTick", {scratch + 0x20});
    rtc("sceRtcGetCurrentClockLocalTime", {scratch + 0x40});
    rtc("sceRtcGetAccumulativeTime");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace sys_test
