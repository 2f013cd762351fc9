// fake-alpaca: the fake Alpaca devices of the tests as a program of their
// own, steered by lines on standard input.
//
//   fake-alpaca [--telescope] [--safety]     (neither: both)
//
// It prints "listening 127.0.0.1:PORT" once it answers, then reads one
// command a line and answers each with "ok ..." or "error ...":
//   set TYPE MEMBER JSON            set telescope azimuth 120.5 / set safetymonitor issafe false
//   fail TYPE MEMBER NUMBER TEXT    that member answers Alpaca error NUMBER (decimal or 0x...)
//   raw TYPE MEMBER STATUS BODY     that member answers HTTP STATUS with BODY as it is
//   clear TYPE MEMBER               lifts fail / raw
//   hang on|off                     accept and read, never reply
//   refuse | resume                 close the listener / listen again on the same port
//   count TYPE MEMBER               "ok N": the member's requests so far
//   quit                            (or the end of the input) ends it
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "support/fake_alpaca.h"

int main(int argc, char** argv) {
    rotunda::test::FakeAlpaca::Options options;
    bool telescope = false, safety = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--telescope") == 0) {
            telescope = true;
        } else if (std::strcmp(argv[i], "--safety") == 0) {
            safety = true;
        } else {
            std::cerr << "usage: fake-alpaca [--telescope] [--safety]\n";
            return 2;
        }
    }
    if (telescope || safety) {
        options.telescope = telescope;
        options.safetyMonitor = safety;
    }
    try {
        rotunda::test::FakeAlpaca fake(options);
        std::cout << "listening 127.0.0.1:" << fake.port() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command, type, member;
            in >> command;
            if (command.empty()) continue;
            try {
                if (command == "quit") break;
                if (command == "set") {
                    in >> type >> member;
                    std::string json;
                    std::getline(in >> std::ws, json);
                    fake.set(type, member, nlohmann::json::parse(json));
                } else if (command == "fail") {
                    std::string number, text;
                    in >> type >> member >> number;
                    std::getline(in >> std::ws, text);
                    fake.failWith(type, member, static_cast<int>(std::stol(number, nullptr, 0)), text);
                } else if (command == "raw") {
                    int status = 0;
                    std::string body;
                    in >> type >> member >> status;
                    std::getline(in >> std::ws, body);
                    fake.answerRaw(type, member, status, body);
                } else if (command == "clear") {
                    in >> type >> member;
                    fake.clearFault(type, member);
                } else if (command == "hang") {
                    std::string on;
                    in >> on;
                    fake.hang(on == "on");
                } else if (command == "refuse") {
                    fake.refuse();
                } else if (command == "resume") {
                    fake.resume();
                } else if (command == "count") {
                    in >> type >> member;
                    std::cout << "ok " << fake.requests(type, member) << std::endl;
                    continue;
                } else {
                    std::cout << "error unknown command " << command << std::endl;
                    continue;
                }
                std::cout << "ok" << std::endl;
            } catch (const std::exception& e) {
                std::cout << "error " << e.what() << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-alpaca: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
