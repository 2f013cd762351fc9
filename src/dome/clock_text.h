// Times as the served device writes them in its messages and log lines, in
// local time: "21:14:03" in a message, "2024-05-01 21:14:03.123" at the
// head of a log line. The device and the follower write the same way.
#pragma once

#include <chrono>
#include <string>

namespace rotunda::dome {

std::string clockTime(std::chrono::system_clock::time_point t);
// The head of a log line for `t`, and for now.
std::string logTime(std::chrono::system_clock::time_point t);
std::string logTime();

}  // namespace rotunda::dome
