// transaction_cases.h - how a served device echoes ClientTransactionID,
// one table for every fixture that serves the dome (the scripted driver
// in-process, the real `domectl serve` as a child): GET parameter names in
// any case, PUT form names exactly; a value that is no 32-bit unsigned
// number is echoed as 0.
#pragma once

#include <cstdint>
#include <ostream>

namespace rotunda::test {

struct TransactionCase {
    const char* method;      // "GET" or "PUT"
    const char* member;      // of /api/v1/dome/0/
    const char* parameters;  // query (GET) or form (PUT)
    std::uint32_t echoed;    // the ClientTransactionID of the reply
};

inline void PrintTo(const TransactionCase& c, std::ostream* out) {
    *out << c.method << " " << c.member << "?" << c.parameters;
}

inline constexpr TransactionCase kTransactionCases[] = {
    {"GET", "azimuth", "ClientTransactionID=77", 77},
    {"GET", "azimuth", "clienttransactionid=78", 78},  // GET names ignore case
    {"GET", "azimuth", "CLIENTTRANSACTIONID=79&ClientID=2", 79},
    {"GET", "azimuth", "ClientID=3&ClientTransactionID=41", 41},
    {"GET", "azimuth", "clientid=3&clienttransactionid=42", 42},
    {"GET", "cansetpark", "CLIENTTRANSACTIONID=43", 43},
    {"GET", "azimuth", "", 0},
    {"GET", "name", "", 0},
    {"GET", "azimuth", "ClientTransactionID=abc", 0},
    {"GET", "name", "ClientTransactionID=abc", 0},
    {"GET", "azimuth", "ClientTransactionID=-3", 0},
    {"GET", "azimuth", "ClientTransactionID=4294967295", 4294967295u},
    {"GET", "azimuth", "ClientTransactionID=4294967296", 0},
    {"PUT", "abortslew", "ClientTransactionID=80", 80},
    {"PUT", "abortslew", "ClientID=3&ClientTransactionID=44", 44},
    {"PUT", "abortslew", "clienttransactionid=81", 0},  // PUT names are exact
    {"PUT", "abortslew", "", 0},
    {"PUT", "abortslew", "ClientTransactionID=", 0},
    {"PUT", "abortslew", "ClientTransactionID=4294967295", 4294967295u},
};

}  // namespace rotunda::test
