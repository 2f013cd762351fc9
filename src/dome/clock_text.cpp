#include "dome/clock_text.h"

#include <cstdio>
#include <ctime>

namespace rotunda::dome {

std::string clockTime(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&s, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string logTime() { return logTime(std::chrono::system_clock::now()); }

std::string logTime(std::chrono::system_clock::time_point now) {
    const std::time_t s = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&s, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03lld", text, ms);
    return out;
}

}  // namespace rotunda::dome
