#pragma once
// The real-time clock: calendar arithmetic over ticks (microseconds since 0001-01-01 00:00:00
// of the proleptic Gregorian calendar), the guest-memory forms of dates and ticks, the guest
// wall clock, and the sceRtc functions.

#include <cstdint>
#include <optional>

namespace corvane {
class GuestMemory;
}

namespace halvard {

class HleRegistrar;

namespace rtc {

struct DateTime {
    int32_t year = 1;
    int32_t month = 1;  // 1 to 12
    int32_t day = 1;    // 1 to 31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    uint32_t microsecond = 0;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

inline constexpr uint64_t ticks_per_second = 1'000'000;
inline constexpr uint64_t ticks_per_day = 86'400'000'000;
// The tick of 1970-01-01 00:00:00.
inline constexpr uint64_t unix_epoch_tick = 62'135'596'800'000'000;

bool is_leap_year(int year);
// 0 for a month outside 1 to 12.
int days_in_month(int year, int month);
// Day 0 is 0001-01-01; nothing is validated.
int64_t days_from_civil(int year, int month, int day);
// 0 Sunday to 6 Saturday, for years from 1 on.
int day_of_week(int year, int month, int day);
// No value for a date outside 0001-01-01 to 9999-12-31 23:59:59.999999 or with a field out of range.
std::optional<uint64_t> to_tick(const DateTime& date);
// Any tick.
DateTime from_tick(uint64_t tick);

// Microseconds since 1970-01-01 00:00:00 UTC as the guest sees them: the host's wall clock
// at the first reading, advanced by the kernel's virtual time.
uint64_t guest_wall_clock_us();

}  // namespace rtc

// The 16-byte guest date record: six u16 fields and the u32 microsecond.
rtc::DateTime read_date(const corvane::GuestMemory& memory, uint32_t address);
void write_date(corvane::GuestMemory& memory, uint32_t address, const rtc::DateTime& date);
// A tick in guest memory: low word first.
uint64_t load_tick(const corvane::GuestMemory& memory, uint32_t address);
// "[rtc] <name> (UNVERIFIED: no game traced yet)" on standard error, once per name.
void rtc_unverified(const char* name);

// sceRtcGetCurrentClockLocalTime and sceRtcGetCurrentTick.
void register_rtc_clock(HleRegistrar& registrar);
// The 17 calendar and tick-arithmetic functions.
void register_rtc_calendar(HleRegistrar& registrar);
// sceRtcGetAccumulativeTime.
void register_rtc_accumulative_time(HleRegistrar& registrar);

}  // namespace halvard
