/*
 * Converts between calendar dates and 64-bit tick counts, and builds the guest's clock and date
 * calls on that arithmetic. Handlers load dates or ticks from guest memory, pass them through
 * to_tick or from_tick, store the result and finish the call through the kernel. Current time
 * comes from one shared base, the host clock sampled once, plus the kernel's virtual microseconds;
 * it counts from 1970, so handlers that produce ticks add unix_epoch_tick. Validation sits in
 * to_tick, while from_tick and the additions accept any value and wrap modulo 2^64.
 */
#include "kit/io/rtc.h"

#include <chrono>
#include <ctime>
#include <iostream>
#include <set>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace halvard {

namespace rtc {

namespace {

constexpr int month_lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint64_t ticks_per_hour = 3'600'000'000;
constexpr uint64_t ticks_per_minute = 60'000'000;
// 400 years of 365 days plus 97 leap days: 146,000 + 97. The Gregorian calendar repeats exactly
// after this span, which lets from_tick skip whole cycles by division.
constexpr uint64_t days_per_cycle = 146'097;
constexpr uint64_t ticks_per_cycle = days_per_cycle * ticks_per_day;  // 400 years

int year_length(int year) { return is_leap_year(year) ? 366 : 365; }

}  // namespace

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The range test comes first because the month is used as a table index and sceRtcGetDaysInMonth
// passes the guest's value unchecked.
int days_in_month(int year, int month) {
    if (month < 1 || month > 12)
        return 0;
    if (month == 2 && is_leap_year(year))
        return 29;
    return month_lengths[month - 1];
}

int64_t days_from_civil(int year, int month, int day) {
    const int64_t y = static_cast<int64_t>(year) - 1;
    // y counts the full years before this one, and the three quotients count their leap days. For
    // 1970-01-01, y is 1969: 718,685 + 492 - 19 + 4 = 719,162 days, which times ticks_per_day is
    // unix_epoch_tick.
    int64_t days = 365 * y + y / 4 - y / 100 + y / 400;
    // The bound of 12 also stops the loop early when the guest passes a huge month.
    for (int m = 1; m < month && m <= 12; ++m)
        days += days_in_month(year, m);
    return days + day - 1;
}

int day_of_week(int year, int month, int day) {
    // Day 0 is a Monday, so adding 1 makes Sunday 0. For 1970-01-01, 719,163 % 7 is 4, a Thursday.
    return static_cast<int>((days_from_civil(year, month, day) + 1) % 7);
}

std::optional<uint64_t> to_tick(const DateTime& d) {
    // The month is tested before days_in_month is asked for its length. All fields must pass
    // before the casts below, since a negative one would turn into a huge unsigned number.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > days_in_month(d.year, d.month) || d.hour < 0 || d.hour > 23 || d.minute < 0 || d.minute > 59 ||
        d.second < 0 || d.second > 59 || d.microsecond >= ticks_per_second)
        return std::nullopt;
    const uint64_t days = static_cast<uint64_t>(days_from_civil(d.year, d.month, d.day));
    const uint64_t seconds = static_cast<uint64_t>(d.hour) * 3600 + static_cast<uint64_t>(d.minute) * 60 +
                             static_cast<uint64_t>(d.second);
    return days * ticks_per_day + seconds * ticks_per_second + d.microsecond;
}

DateTime from_tick(uint64_t tick) {
    DateTime d;
    // Starts at the first year of the 400-year cycle. For unix_epoch_tick, day 719,162 is 4 cycles
    // and 134,774 days, so the search begins at 1601 and the loop walks 369 years to 1970 with 0
    // days left.
    d.year = static_cast<int32_t>((tick / ticks_per_cycle) * 400 + 1);
    // The largest 64-bit tick is about 213.5 million days, so the 32-bit cast loses nothing. The
    // remainder is below one cycle, which keeps the year loop under 400 rounds.
    int64_t day = static_cast<uint32_t>(tick / ticks_per_day) % days_per_cycle;
    while (day >= year_length(d.year)) {
        day -= year_length(d.year);
        ++d.year;
    }
    d.month = 1;
    // The day is now less than the year's length, so the loop stops by December. This matters
    // because days_in_month answers 0 for month 13 and the loop would never end.
    while (day >= days_in_month(d.year, d.month)) {
        day -= days_in_month(d.year, d.month);
        ++d.month;
    }
    d.day = static_cast<int32_t>(day) + 1;
    const uint64_t r = tick % ticks_per_day;
    d.hour = static_cast<int32_t>(r / ticks_per_hour);
    d.minute = static_cast<int32_t>((r / ticks_per_minute) % 60);
    d.second = static_cast<int32_t>((r / ticks_per_second) % 60);
    d.microsecond = static_cast<uint32_t>(r % ticks_per_second);
    return d;
}

uint64_t guest_wall_clock_us() {
    // A function-local static is set once, on the first call from any handler. Later changes to
    // the host clock therefore have no effect, and the result moves only with now_us.
    static const uint64_t wall_clock_base_us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    return wall_clock_base_us + kernel().now_us;
}

}  // namespace rtc

// The 16-bit fields are zero-extended, so a guest year of -1 arrives as 65535 and to_tick refuses
// it.
rtc::DateTime read_date(const corvane::GuestMemory& memory, uint32_t address) {
    rtc::DateTime d;
    d.year = static_cast<int32_t>(memory.load16(address));
    d.month = static_cast<int32_t>(memory.load16(address + 2));
    d.day = static_cast<int32_t>(memory.load16(address + 4));
    d.hour = static_cast<int32_t>(memory.load16(address + 6));
    d.minute = static_cast<int32_t>(memory.load16(address + 8));
    d.second = static_cast<int32_t>(memory.load16(address + 10));
    d.microsecond = memory.load32(address + 12);
    return d;
}

// The casts keep the low 16 bits of each field, enough for every date to_tick accepts; from_tick
// can produce years beyond that range.
void write_date(corvane::GuestMemory& memory, uint32_t address, const rtc::DateTime& d) {
    memory.store16(address, static_cast<uint16_t>(d.year));
    memory.store16(address + 2, static_cast<uint16_t>(d.month));
    memory.store16(address + 4, static_cast<uint16_t>(d.day));
    memory.store16(address + 6, static_cast<uint16_t>(d.hour));
    memory.store16(address + 8, static_cast<uint16_t>(d.minute));
    memory.store16(address + 10, static_cast<uint16_t>(d.second));
    memory.store32(address + 12, d.microsecond);
}

uint64_t load_tick(const corvane::GuestMemory& memory, uint32_t address) {
    // The high word is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. Words 1 and 1 give 4,294,967,297.
    return static_cast<uint64_t>(memory.load32(address)) | (static_cast<uint64_t>(memory.load32(address + 4)) << 32);
}

void rtc_unverified(const char* name) {
    static std::set<std::string, std::less<>> reported;
    // emplace reports true only when the name is new, which limits the line to once per name. The
    // set stores its own copy of the text.
    if (reported.emplace(name).second)
        std::cerr << "[rtc] " << name << " (UNVERIFIED: no game traced yet)\n" << std::flush;
}

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

constexpr const char* module = "sceRtc";
// Reads as -1 when the guest takes the result as a signed integer.
constexpr uint32_t failure = 0xFFFFFFFF;

uint32_t arg(const AllegrexContext& ctx, int i) { return ctx.gpr[reg::a0 + i]; }

int32_t signed_arg(const AllegrexContext& ctx, int i) { return static_cast<int32_t>(arg(ctx, i)); }

void finish(AllegrexContext& ctx, uint32_t value) { kernel().finish(ctx, value); }

void sceRtcGetCurrentClockLocalTime(Runtime& rt, AllegrexContext& ctx) {
    const uint64_t t = rtc::guest_wall_clock_us();
    // Seconds and microseconds come from the same reading t, so they cannot straddle a second.
    // localtime_r applies the host's time zone.
    const std::time_t seconds = static_cast<std::time_t>(t / rtc::ticks_per_second);
    std::tm local{};
    localtime_r(&seconds, &local);
    rtc::DateTime d;
    // The C library counts years from 1900 and months from 0, unlike DateTime.
    d.year = local.tm_year + 1900;
    d.month = local.tm_mon + 1;
    d.day = local.tm_mday;
    d.hour = local.tm_hour;
    d.minute = local.tm_min;
    d.second = local.tm_sec;
    d.microsecond = static_cast<uint32_t>(t % rtc::ticks_per_second);
    write_date(rt.memory, arg(ctx, 0), d);
    finish(ctx, 0);
}

void sceRtcGetCurrentTick(Runtime& rt, AllegrexContext& ctx) {
    // A null destination is skipped and the call still answers 0.
    if (arg(ctx, 0) != 0)
        store64(rt.memory, arg(ctx, 0), rtc::guest_wall_clock_us() + rtc::unix_epoch_tick);
    finish(ctx, 0);
}

// Answers virtual time alone, as a 64-bit result, with no wall-clock base.
void sceRtcGetAccumulativeTime(Runtime&, AllegrexContext& ctx) { kernel().finish64(ctx, kernel().now_us); }

// The date is read from a0 and the tick stored at a1; sceRtcSetTick takes them the other way
// round. An invalid date stores nothing.
void sceRtcGetTick(Runtime& rt, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetTick");
    const std::optional<uint64_t> tick = rtc::to_tick(read_date(rt.memory, arg(ctx, 0)));
    if (!tick) {
        finish(ctx, failure);
        return;
    }
    if (arg(ctx, 1) != 0)
        store64(rt.memory, arg(ctx, 1), *tick);
    finish(ctx, 0);
}

void sceRtcSetTick(Runtime& rt, AllegrexContext& ctx) {
    rtc_unverified("sceRtcSetTick");
    write_date(rt.memory, arg(ctx, 0), rtc::from_tick(load_tick(rt.memory, arg(ctx, 1))));
    finish(ctx, 0);
}

void sceRtcCompareTick(Runtime& rt, AllegrexContext& ctx) {
    rtc_unverified("sceRtcCompareTick");
    const uint64_t a = load_tick(rt.memory, arg(ctx, 0));
    const uint64_t b = load_tick(rt.memory, arg(ctx, 1));
    // Compares instead of subtracting, because a 64-bit difference cut to 32 bits could lose its
    // sign. The answers are 1, -1 or 0.
    finish(ctx, a > b ? 1 : a < b ? failure : 0);
}

void sceRtcGetCurrentClock(Runtime& rt, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetCurrentClock");
    // The offset is in signed minutes, sign-extended before it becomes unsigned. An offset of -60
    // wraps modulo 2^64, and the addition below wraps back to exactly one hour earlier.
    const uint64_t offset = static_cast<uint64_t>(static_cast<int64_t>(signed_arg(ctx, 1))) * 60'000'000;
    const uint64_t tick = rtc::guest_wall_clock_us() + offset + rtc::unix_epoch_tick;
    write_date(rt.memory, arg(ctx, 0), rtc::from_tick(tick));
    finish(ctx, 0);
}

void sceRtcGetDayOfWeek(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetDayOfWeek");
    finish(ctx, static_cast<uint32_t>(rtc::day_of_week(signed_arg(ctx, 0), signed_arg(ctx, 1), signed_arg(ctx, 2))));
}

void sceRtcGetDaysInMonth(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetDaysInMonth");
    finish(ctx, static_cast<uint32_t>(rtc::days_in_month(signed_arg(ctx, 0), signed_arg(ctx, 1))));
}

void sceRtcIsLeapYear(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcIsLeapYear");
    finish(ctx, rtc::is_leap_year(signed_arg(ctx, 0)) ? 1 : 0);
}

void sceRtcCheckValid(Runtime& rt, AllegrexContext& ctx) {
    rtc_unverified("sceRtcCheckValid");
    finish(ctx, rtc::to_tick(read_date(rt.memory, arg(ctx, 0))) ? 0 : failure);
}

void sceRtcGetTime64_t(Runtime& rt, AllegrexContext& ctx) {
    const std::optional<uint64_t> tick = rtc::to_tick(read_date(rt.memory, arg(ctx, 0)));
    // Dates before 1970 are refused because the unsigned subtraction below would wrap. The
    // division drops the fraction: half a second past 00:00:01 still stores 1.
    if (!tick || *tick < rtc::unix_epoch_tick) {
        finish(ctx, failure);
        return;
    }
    if (arg(ctx, 1) != 0)
        store64(rt.memory, arg(ctx, 1), (*tick - rtc::unix_epoch_tick) / rtc::ticks_per_second);
    finish(ctx, 0);
}

void sceRtcGetTickResolution(Runtime&, AllegrexContext& ctx) {
    rtc_unverified("sceRtcGetTickResolution");
    finish(ctx, static_cast<uint32_t>(rtc::ticks_per_second));
}

// The seven TickAdd functions: destination a0, source a1, the amount in a2 (and a3 when wide).
corvane::HleHandler tick_add(const char* name, uint64_t multiplier, bool wide) {
    return [name, multiplier, wide](Runtime& rt, AllegrexContext& ctx) {
        rtc_unverified(name);
        // Wide amounts join a3 as the high word with a2 as the low one; narrow amounts sign-extend
        // a2. Either way a negative amount works through wrapping: -1 with the day multiplier
        // takes 86,400,000,000 ticks off.
        const uint64_t amount = wide ? (static_cast<uint64_t>(arg(ctx, 3)) << 32) | arg(ctx, 2)
                                     : static_cast<uint64_t>(static_cast<int64_t>(signed_arg(ctx, 2)));
        // The source is loaded in full before the store, so a0 and a1 may be the same address.
        store64(rt.memory, arg(ctx, 0), load_tick(rt.memory, arg(ctx, 1)) + amount * multiplier);
        finish(ctx, 0);
    };
}

}  // namespace

void register_rtc_clock(HleRegistrar& registrar) {
    registrar.add(module, "sceRtcGetCurrentClockLocalTime", sceRtcGetCurrentClockLocalTime);
    registrar.add(module, "sceRtcGetCurrentTick", sceRtcGetCurrentTick);
}

void register_rtc_calendar(HleRegistrar& registrar) {
    registrar.add(module, "sceRtcGetTick", sceRtcGetTick);
    registrar.add(module, "sceRtcSetTick", sceRtcSetTick);
    registrar.add(module, "sceRtcCompareTick", sceRtcCompareTick);
    registrar.add(module, "sceRtcGetCurrentClock", sceRtcGetCurrentClock);
    registrar.add(module, "sceRtcGetDayOfWeek", sceRtcGetDayOfWeek);
    registrar.add(module, "sceRtcGetDaysInMonth", sceRtcGetDaysInMonth);
    registrar.add(module, "sceRtcIsLeapYear", sceRtcIsLeapYear);
    registrar.add(module, "sceRtcCheckValid", sceRtcCheckValid);
    registrar.add(module, "sceRtcGetTime64_t", sceRtcGetTime64_t);
    registrar.add(module, "sceRtcGetTickResolution", sceRtcGetTickResolution);
    // Ticks to minutes take a 64-bit amount, hours to weeks a 32-bit one; the flag must match the
    // registers the guest fills.
    registrar.add(module, "sceRtcTickAddTicks", tick_add("sceRtcTickAddTicks", 1, true));
    registrar.add(module, "sceRtcTickAddMicroseconds", tick_add("sceRtcTickAddMicroseconds", 1, true));
    registrar.add(module, "sceRtcTickAddSeconds", tick_add("sceRtcTickAddSeconds", 1'000'000, true));
    registrar.add(module, "sceRtcTickAddMinutes", tick_add("sceRtcTickAddMinutes", 60'000'000, true));
    registrar.add(module, "sceRtcTickAddHours", tick_add("sceRtcTickAddHours", 3'600'000'000, false));
    registrar.add(module, "sceRtcTickAddDays", tick_add("sceRtcTickAddDays", 86'400'000'000, false));
    registrar.add(module, "sceRtcTickAddWeeks", tick_add("sceRtcTickAddWeeks", 604'800'000'000, false));
}

// Separate from the calendar group because register_platform binds the power locks and the
// language functions between the two.
void register_rtc_accumulative_time(HleRegistrar& registrar) {
    registrar.add(module, "sceRtcGetAccumulativeTime", sceRtcGetAccumulativeTime);
}

}  // namespace halvard
