// Times as the served dome writes them, in one form everywhere: in the log
// lines of the dome service, the follower, the safety watch and the server,
// and in the messages they answer. ISO 8601 in UTC with milliseconds,
// "2027-01-01T22:30:00.123Z": dated, so that a line read the next morning
// (or from another time zone) says when it happened without guessing.
#pragma once

#include <chrono>
#include <string>

namespace rotunda::dome {

// "2027-01-01T22:30:00.123Z".
std::string clockTime(std::chrono::system_clock::time_point t);
// The head of a log line for `t`, and for now, as clockTime has it.
std::string logTime(std::chrono::system_clock::time_point t);
std::string logTime();
// A moment of the steady clock (what the service and the watches measure
// with) on the wall clock, as near as the two clocks now agree.
std::chrono::system_clock::time_point wallTime(std::chrono::steady_clock::time_point t);

}  // namespace rotunda::dome
