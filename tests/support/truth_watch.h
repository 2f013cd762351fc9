// truth_watch.h - a served state held against the controller's own, over
// time.
//
// A sampler thread reads, every few milliseconds, what a front end serves
// (a value in words, or an error) and what the controller's own state says
// the value may truthfully be (every value it admits: a shutter on its way
// may be served as "opening" or as "between its end positions"). The
// served state may lag the controller by a bound (the service's stale time
// and a few poll periods): a served value is a *false state* when no
// sample of the controller's state within that bound before it admits it.
// An error is never a false state: "not known" is the truth while it is
// not known.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rotunda::test {

class TruthWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Reading {
        std::optional<std::string> served;  // nullopt: the front end answered an error
        std::string note;                   // the error's text
        std::vector<std::string> truth;     // the values the controller's state admits
        bool agrees() const {
            return served && std::find(truth.begin(), truth.end(), *served) != truth.end();
        }
    };
    struct Sample {
        Clock::time_point at;
        Reading reading;
    };

    TruthWatch(std::function<Reading()> read, std::chrono::milliseconds every = std::chrono::milliseconds(25))
        : read_(std::move(read)), every_(every), begun_(Clock::now()) {
        thread_ = std::thread([this] { run(); });
    }
    ~TruthWatch() { stop(); }
    TruthWatch(const TruthWatch&) = delete;
    TruthWatch& operator=(const TruthWatch&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Waits until `count` samples have been taken (before a fault is set
    // off, so that the state from before it is on record).
    bool waitSamples(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, limit, [&] { return samples_.size() >= count; });
    }

    // Waits until the served value agrees with the controller in `inARow`
    // samples in a row; false after `limit`. The loop only bounds the wait
    // of a test that would otherwise hang.
    bool waitAgreement(std::chrono::milliseconds limit, int inARow = 3) {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, limit, [&] {
            if (static_cast<int>(samples_.size()) < inARow) return false;
            for (std::size_t i = samples_.size() - static_cast<std::size_t>(inARow); i < samples_.size(); ++i) {
                if (!samples_[i].reading.agrees()) return false;
            }
            return true;
        });
    }

    // Every served value that no controller sample within `bound` before
    // it admits, with its time. The next sample counts too: the served
    // value and the controller's are read one after the other, not at
    // once.
    std::vector<std::string> falseStates(std::chrono::milliseconds bound) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            const Sample& s = samples_[i];
            if (!s.reading.served) continue;
            bool admitted = false;
            for (std::size_t j = std::min(i + 2, samples_.size()); j-- > 0 && !admitted;) {
                if (samples_[j].at + bound < s.at) break;
                const auto& t = samples_[j].reading.truth;
                admitted = std::find(t.begin(), t.end(), *s.reading.served) != t.end();
            }
            if (!admitted) found.push_back(describe(s));
        }
        return found;
    }

    // Whether some sample answered an error whose text holds `text`.
    bool sawError(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Sample& s : samples_) {
            if (!s.reading.served && s.reading.note.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // The samples where the served value or the controller's changed.
    std::string timeline() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        std::string last;
        for (const Sample& s : samples_) {
            // A run of errors is shown once, with its first text.
            const std::string key = s.reading.served ? "served " + *s.reading.served : std::string("error");
            std::string truth;
            for (const std::string& t : s.reading.truth) truth += "|" + t;
            if (key + truth == last) continue;
            last = key + truth;
            out += describe(s) + "\n";
        }
        return out;
    }

private:
    std::string describe(const Sample& s) const {
        char at[32];
        std::snprintf(at, sizeof at, "%7.2f", std::chrono::duration<double>(s.at - begun_).count());
        std::string truth;
        for (const std::string& t : s.reading.truth) truth += (truth.empty() ? "" : "|") + t;
        return std::string(at) + " served " + (s.reading.served ? *s.reading.served : "error: " + s.reading.note) +
               ", controller " + truth;
    }

    void run() {
        while (!stopping_) {
            Sample s{Clock::now(), read_()};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.push_back(std::move(s));
            }
            signal_.notify_all();
            std::this_thread::sleep_for(every_);
        }
    }

    std::function<Reading()> read_;
    std::chrono::milliseconds every_;
    Clock::time_point begun_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<Sample> samples_;
};

}  // namespace rotunda::test
