// scripted_dome.h - a dome driver double for the tests of the dome service and
// its network server.
//
// ScriptedDome implements DomeDriverInterface with a small dome model:
//  * a goto, park or find-home completes after `rotationPolls` calls of the
//    azimuth completion tests; the azimuth jumps to the target then; the
//    park test, like the driver's, reports complete only at rest at the
//    park position;
//  * opening or closing the shutter completes after `shutterPolls` calls of
//    the matching completion test;
//  * abort stops both; a stopped shutter is in neither end position;
//  * not linked, every dome operation answers 215, as the driver does.
// Faults on demand: a result code per operation (failWith: not carried
// out), a lost reply (loseReplyOnce: the next call of an operation does its
// work and then answers 206; loseAnswer: every call carried out, but its
// answer lost), and gates that
// hold a call inside the driver until the test releases it (hold/release),
// with a signal when the call has arrived (waitHeld). Every call is counted,
// and calls that overlap in time are counted too: the server must never
// make two driver calls at once.
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/host_interfaces.h"

namespace servertest {

class ScriptedDome final : public DomeDriverInterface {
public:
    enum class Shutter { Closed, Open, Opening, Closing, Stopped };

    // ---- model knobs
    // Set from the test thread while server threads call in, hence atomic.
    std::atomic<int> rotationPolls{3};
    std::atomic<int> shutterPolls{2};
    std::atomic<double> parkAzimuth{180.0};
    std::atomic<double> homeAzimuth{0.0};
    // Every driver call takes this long (a slow serial line); for the
    // latency measurement, never for the tests.
    std::atomic<int> callMilliseconds{0};

    void setAzimuth(double azimuth) {
        std::lock_guard<std::mutex> lock(mutex_);
        azimuth_ = azimuth;
    }
    void setShutter(Shutter s) {
        std::lock_guard<std::mutex> lock(mutex_);
        shutter_ = s;
    }
    Shutter shutter() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return shutter_;
    }
    double modelAzimuth() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return azimuth_;
    }
    bool parked() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return parked_;
    }
    void setLinked(bool linked) {
        std::lock_guard<std::mutex> lock(mutex_);
        linked_ = linked;
    }
    // The next and every later call of `operation` answers `result`
    // (0 clears the fault).
    void failWith(const std::string& operation, int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result == 0)
            faults_.erase(operation);
        else
            faults_[operation] = result;
    }
    // The next call of `operation` acts, and then answers 206: the
    // controller did it, its reply never came.
    void loseReplyOnce(const std::string& operation) {
        std::lock_guard<std::mutex> lock(mutex_);
        lostReplies_[operation] = true;
    }
    // The next and every later call of `operation` is carried out but
    // answers `result`, as when the controller acts and its acknowledgement
    // is lost (0 clears it).
    void loseAnswer(const std::string& operation, int result = 206) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result == 0)
            lostAnswers_.erase(operation);
        else
            lostAnswers_[operation] = result;
    }
    int calls(const std::string& operation) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = calls_.find(operation);
        return it == calls_.end() ? 0 : it->second;
    }
    int totalDomeCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [name, count] : calls_) n += count;
        return n;
    }
    double lastGotoAzimuth() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastGoto_;
    }
    int overlappingCalls() const { return overlaps_.load(); }
    // The shutter's motion under way ends at the next call of its
    // completion test, however many `shutterPolls` it started with.
    void endShutterMotionAtNextTest() {
        std::lock_guard<std::mutex> lock(mutex_);
        shutterLeft_ = 1;
    }

    // ---- gates
    // The next call of `operation` waits inside the driver until release().
    void hold(const std::string& operation) {
        std::lock_guard<std::mutex> lock(gateMutex_);
        gateOperation_ = operation;
        gateHeld_ = false;
        gateOpen_ = false;
    }
    // Waits until a call is held at the gate; false after `limit`.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(gateMutex_);
        return gateSignal_.wait_for(lock, limit, [&] { return gateHeld_; });
    }
    bool stillHeld() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        return gateHeld_ && !gateOpen_;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(gateMutex_);
            gateOpen_ = true;
            gateOperation_.clear();
        }
        gateSignal_.notify_all();
    }

    // ---- DriverRootInterface
    int deviceType() override { return hx::DeviceTypeDome; }
    int queryAbstraction(const char*, void** out) override {
        if (out) *out = nullptr;
        return 0;
    }

    // ---- LinkInterface
    int establishLink() override {
        Call call(*this, "establishLink");
        std::lock_guard<std::mutex> lock(mutex_);
        if (int r = fault("establishLink")) return r;
        linked_ = true;
        return 0;
    }
    int terminateLink() override {
        Call call(*this, "terminateLink");
        std::lock_guard<std::mutex> lock(mutex_);
        linked_ = false;
        return 0;
    }
    bool isLinked() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return linked_;
    }

    // ---- identity
    void deviceInfoNameShort(BasicStringInterface& t) const override { t.assign("Rotunda II"); }
    void deviceInfoNameLong(BasicStringInterface& t) const override { t.assign("Rotunda II Dome Control System"); }
    void deviceInfoDetailedDescription(BasicStringInterface& t) const override {
        t.assign("Rotunda II Dome Control System by Quillfen");
    }
    void deviceInfoFirmwareVersion(BasicStringInterface& t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        t.assign(linked_ ? "2.5" : "Not available.");
    }
    void deviceInfoModel(BasicStringInterface& t) override { t.assign("Rotunda II"); }
    void driverInfoDetailedInfo(BasicStringInterface& t) const override { t.assign("Rotunda II plugin"); }
    double driverInfoVersion() const override { return 1.45; }

    // ---- dome operations
    int dapiGetAzEl(double* azimuth, double* elevation) override {
        return op("dapiGetAzEl", [&] {
            *elevation = 0.0;
            *azimuth = azimuth_;
            return 0;
        });
    }
    int dapiGotoAzEl(double azimuth, double) override {
        return op("dapiGotoAzEl", [&] {
            lastGoto_ = azimuth;
            startRotation(azimuth);
            return 0;
        });
    }
    int dapiAbort() override {
        return op("dapiAbort", [&] {
            rotationLeft_ = 0;
            if (shutter_ == Shutter::Opening || shutter_ == Shutter::Closing) shutter_ = Shutter::Stopped;
            return 0;
        });
    }
    int dapiOpen() override {
        return op("dapiOpen", [&] {
            shutter_ = Shutter::Opening;
            shutterLeft_ = shutterPolls;
            return 0;
        });
    }
    int dapiClose() override {
        return op("dapiClose", [&] {
            shutter_ = Shutter::Closing;
            shutterLeft_ = shutterPolls;
            return 0;
        });
    }
    int dapiPark() override {
        return op("dapiPark", [&] {
            startRotation(parkAzimuth);
            return 0;
        });
    }
    int dapiUnpark() override {
        return op("dapiUnpark", [&] {
            parked_ = false;
            return 0;
        });
    }
    int dapiFindHome() override {
        return op("dapiFindHome", [&] {
            startRotation(homeAzimuth);
            return 0;
        });
    }
    int dapiIsGotoComplete(bool* complete) override {
        return op("dapiIsGotoComplete", [&] {
            *complete = advanceRotation();
            return 0;
        });
    }
    int dapiIsOpenComplete(bool* complete) override {
        return op("dapiIsOpenComplete", [&] {
            if (shutter_ == Shutter::Opening && --shutterLeft_ <= 0) shutter_ = Shutter::Open;
            *complete = shutter_ == Shutter::Open;
            return 0;
        });
    }
    int dapiIsCloseComplete(bool* complete) override {
        return op("dapiIsCloseComplete", [&] {
            if (shutter_ == Shutter::Closing && --shutterLeft_ <= 0) shutter_ = Shutter::Closed;
            *complete = shutter_ == Shutter::Closed;
            return 0;
        });
    }
    int dapiIsParkComplete(bool* complete) override {
        return op("dapiIsParkComplete", [&] {
            // As the driver: complete only at rest at the park position.
            const double d = std::fmod(std::fabs(azimuth_ - parkAzimuth.load()), 360.0);
            *complete = advanceRotation() && std::min(d, 360.0 - d) <= 1.0;
            if (*complete) parked_ = true;
            return 0;
        });
    }
    int dapiIsUnparkComplete(bool* complete) override {
        return op("dapiIsUnparkComplete", [&] {
            *complete = !parked_;
            return 0;
        });
    }
    int dapiIsFindHomeComplete(bool* complete) override {
        return op("dapiIsFindHomeComplete", [&] {
            *complete = advanceRotation();
            return 0;
        });
    }
    int dapiSync(double azimuth, double) override {
        return op("dapiSync", [&] {
            azimuth_ = azimuth;
            return 0;
        });
    }

private:
    // Counts a call, notes overlapping calls, and waits at the gate.
    struct Call {
        Call(ScriptedDome& d, const char* name) : dome(d) {
            if (dome.inside_.fetch_add(1) != 0) dome.overlaps_.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(dome.mutex_);
                ++dome.calls_[name];
            }
            dome.gate(name);
            if (int ms = dome.callMilliseconds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        ~Call() { dome.inside_.fetch_sub(1); }
        ScriptedDome& dome;
    };

    template <typename F>
    int op(const char* name, F body) {
        Call call(*this, name);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!linked_) return 215;
        if (int r = fault(name)) return r;
        const int result = body();
        if (auto lost = lostReplies_.find(name); lost != lostReplies_.end()) {
            lostReplies_.erase(lost);
            return 206;
        }
        auto lost = lostAnswers_.find(name);
        return lost == lostAnswers_.end() ? result : lost->second;
    }

    int fault(const std::string& name) const {
        auto it = faults_.find(name);
        return it == faults_.end() ? 0 : it->second;
    }

    void gate(const std::string& name) {
        std::unique_lock<std::mutex> lock(gateMutex_);
        if (gateOperation_ != name) return;
        gateHeld_ = true;
        gateSignal_.notify_all();
        gateSignal_.wait(lock, [&] { return gateOpen_; });
    }

    void startRotation(double target) {
        target_ = target;
        rotationLeft_ = rotationPolls;
        parked_ = false;
    }
    // One poll of the azimuth motion; true once it has finished.
    bool advanceRotation() {
        if (rotationLeft_ > 0 && --rotationLeft_ == 0) azimuth_ = target_;
        return rotationLeft_ == 0;
    }

    mutable std::mutex mutex_;
    bool linked_ = false;
    bool parked_ = true;
    double azimuth_ = 90.0;
    double target_ = 0.0;
    double lastGoto_ = -1.0;
    int rotationLeft_ = 0;
    int shutterLeft_ = 0;
    Shutter shutter_ = Shutter::Closed;
    std::map<std::string, int> faults_;
    std::map<std::string, bool> lostReplies_;
    std::map<std::string, int> lostAnswers_;
    std::map<std::string, int> calls_;

    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};

    std::mutex gateMutex_;
    std::condition_variable gateSignal_;
    std::string gateOperation_;
    bool gateHeld_ = false;
    bool gateOpen_ = false;
};

}  // namespace servertest
