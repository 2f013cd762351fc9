// transaction_cases.h - how a served device takes ClientTransactionID and
// ClientID, one table for every fixture that serves the dome (the scripted
// driver in-process, the real `domectl serve` as a child): GET parameter
// names in any case, PUT form names exactly; a value that is no unsigned
// 32-bit number is refused with 400.
#pragma once

#include <cstdint>
#include <ostream>

namespace rotunda::test {

struct TransactionCase {
    const char* method;      // "GET" or "PUT"
    const char* member;      // of /api/v1/dome/0/
    const char* parameters;  // query (GET) or form (PUT)
    int status;              // 200, or 400 for an identifier that is not one
    std::uint32_t echoed;    // the ClientTransactionID of a 200 reply
};

inline void PrintTo(const TransactionCase& c, std::ostream* out) {
    *out << c.method << " " << c.member << "?" << c.parameters;
}

inline constexpr TransactionCase kTransactionCases[] = {
    {"GET", "azimuth", "ClientTransactionID=77", 200, 77},
    {"GET", "azimuth", "clienttransactionid=78", 200, 78},  // GET names ignore case
    {"GET", "azimuth", "CLIENTTRANSACTIONID=79&ClientID=2", 200, 79},
    {"GET", "azimuth", "ClientID=3&ClientTransactionID=41", 200, 41},
    {"GET", "azimuth", "clientid=3&clienttransactionid=42", 200, 42},
    {"GET", "cansetpark", "CLIENTTRANSACTIONID=43", 200, 43},
    {"GET", "azimuth", "", 200, 0},
    {"GET", "name", "", 200, 0},
    {"GET", "azimuth", "ClientTransactionID=4294967295", 200, 4294967295u},
    {"GET", "azimuth", "ClientID=4294967295", 200, 0},
    {"GET", "azimuth", "ClientTransactionID=abc", 400, 0},
    {"GET", "name", "ClientTransactionID=abc", 400, 0},
    {"GET", "azimuth", "ClientTransactionID=-3", 400, 0},
    {"GET", "azimuth", "ClientTransactionID=4294967296", 400, 0},
    {"GET", "azimuth", "ClientTransactionID=", 400, 0},
    {"GET", "azimuth", "ClientTransactionID=1.5", 400, 0},
    {"GET", "azimuth", "ClientID=abc", 400, 0},
    {"GET", "azimuth", "clientid=-1", 400, 0},
    {"GET", "azimuth", "ClientID=4294967296", 400, 0},
    {"GET", "azimuth", "ClientID=", 400, 0},
    {"GET", "azimuth", "ClientID=7&ClientID=x", 400, 0},
    {"PUT", "abortslew", "ClientTransactionID=80", 200, 80},
    {"PUT", "abortslew", "ClientID=3&ClientTransactionID=44", 200, 44},
    {"PUT", "abortslew", "clienttransactionid=81", 200, 0},  // PUT names are exact: not the identifier
    {"PUT", "abortslew", "clientid=x", 200, 0},
    {"PUT", "abortslew", "", 200, 0},
    {"PUT", "abortslew", "ClientTransactionID=4294967295", 200, 4294967295u},
    {"PUT", "abortslew", "ClientTransactionID=", 400, 0},
    {"PUT", "abortslew", "ClientTransactionID=abc", 400, 0},
    {"PUT", "abortslew", "ClientID=-1", 400, 0},
    {"PUT", "abortslew", "ClientID=99999999999", 400, 0},
    {"PUT", "slewtoazimuth", "Azimuth=10&ClientID=one", 400, 0},
};

}  // namespace rotunda::test
