// Prints how long status reads take over HTTP while the driver is idle and
// while every driver call takes 300 ms (a slow line, a slewing client and
// the poller keeping the driver busy). Not a test: it only reports figures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "served_dome.h"

namespace {

using namespace servertest;
using Clock = std::chrono::steady_clock;

void measure(const char* title, int callMilliseconds) {
    ServedDome::Options options;
    options.pollPeriod = std::chrono::milliseconds(250);
    ServedDome d(options);
    d.dome.callMilliseconds = callMilliseconds;
    d.dome.rotationPolls = 1000000;

    std::atomic<bool> done{false};
    // One client keeps commanding, so the driver is always busy.
    std::thread commander([&] {
        int azimuth = 0;
        while (!done) {
            d.put("slewtoazimuth", "Azimuth=" + std::to_string(azimuth));
            azimuth = (azimuth + 45) % 360;
        }
    });

    constexpr int kReaders = 8;
    constexpr int kReads = 100;
    std::vector<std::vector<double>> samples(kReaders);
    std::vector<std::thread> readers;
    const char* members[] = {"azimuth", "slewing", "shutterstatus", "atpark", "athome", "devicestate"};
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            auto client = d.client();
            client->set_keep_alive(true);
            for (int i = 0; i < kReads; ++i) {
                auto start = Clock::now();
                auto res = client->Get(std::string("/api/v1/dome/0/") + members[(t + i) % 6]);
                auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (res && res->status == 200) samples[t].push_back(ms);
            }
        });
    }
    for (auto& r : readers) r.join();
    done = true;
    commander.join();

    std::vector<double> all;
    for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    std::printf("%-44s reads %4zu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  driver calls %d\n", title, all.size(),
                at(0.5), at(0.99), all.empty() ? 0.0 : all.back(), d.dome.totalDomeCalls());
}

}  // namespace

int main() {
    measure("status reads, driver calls instant", 0);
    measure("status reads, every driver call 300 ms", 300);
    return 0;
}
