// command_record.h - the event log's record of one request a client made of
// the served dome: what it asked (the member and its parameters), who asked
// (its address and ClientID), how it ended and how long it took.
//
//   [command] PUT slewtoazimuth Azimuth=120 [client 127.0.0.1 (ClientID 7); slewtoazimuth; ok; 12 ms]
//
// A command that completed is info; one the dome refused or could not do
// (an Alpaca error) and a request that could not be understood (HTTP 400,
// 405) are warnings; an internal fault (HTTP 500) is an error.
#pragma once

#include <chrono>
#include <string>

#include "dome/event_log.h"

namespace rotunda::alpaca {

struct ApiAnswer;

dome::EventRecord commandRecord(const std::string& method, const std::string& member, const std::string& parameterText,
                                const std::string& address, const ApiAnswer& answer, std::chrono::milliseconds took);

}  // namespace rotunda::alpaca
