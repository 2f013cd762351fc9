/*
 * Renders clock readings as the fixed UTC text of log lines and messages: both logTime forms go
 * through clockTime, and wallTime carries a steady-clock moment over to the system clock, where
 * clockTime can print it.
 */
#include "dome/clock_text.h"

#include <cstdio>
#include <ctime>

namespace rotunda::dome {

std::string clockTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Whole milliseconds, rounded down also before 1970, so that the
    // seconds and the milliseconds always belong to the same second.
    const auto ms = floor<milliseconds>(t).time_since_epoch().count();
    long long secs = ms / 1000;
    long long frac = ms % 1000;
    // Division truncates toward zero, so 1 ms before 1970 gives secs 0 and frac -1; this makes
    // them -1 and 999, printed as 23:59:59.999 of the day before.
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    const std::time_t s = static_cast<std::time_t>(secs);
    std::tm utc{};
    if (!gmtime_r(&s, &utc)) return "(no time)";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, frac);
    return text;
}

std::string logTime() { return clockTime(std::chrono::system_clock::now()); }

std::string logTime(std::chrono::system_clock::time_point t) { return clockTime(t); }

std::chrono::system_clock::time_point wallTime(std::chrono::steady_clock::time_point t) {
    const auto steadyNow = std::chrono::steady_clock::now();
    const auto wallNow = std::chrono::system_clock::now();
    return wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyNow - t);
}

}  // namespace rotunda::dome
