// dispatcher.cpp - routes, and the worker pool their handlers may run on.
#include "http/dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace rotunda::http {

// Threads that run the requests whose answer may wait. An ordinary request
// is taken only while a thread is free for it, so that nothing ordinary
// ever waits in the queue for longer than a thread takes to wake. An
// urgent one is never refused: it takes a free thread, or a thread started
// for it (up to `urgentCap` of them beside the ordinary ones), or else it
// waits first in line for the next thread that finishes.
class Dispatcher::Pool {
public:
    void start(std::size_t normal, std::size_t urgent, std::size_t urgentCap) {
        std::lock_guard<std::mutex> lock(mutex_);
        normal_ = std::max<std::size_t>(normal, 1);
        urgentCap_ = std::max(urgent, urgentCap);
        for (std::size_t i = 0; i < normal_ + urgent; ++i) startThread();
        urgentThreads_ = urgent;
    }

    // False, with the number of requests running or waiting, when no
    // thread is free for an ordinary request (never for an urgent one,
    // unless the pool is stopping).
    bool trySubmit(std::function<void()> task, bool urgent, std::size_t& busy) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy = running_ + queuedCount();
        if (stopping_) return false;
        const std::size_t free = threads_.size() - std::min(threads_.size(), busy);
        if (!urgent) {
            if (free == 0 || runningNormal_ + normalQueue_.size() >= normal_) return false;
            normalQueue_.push_back(std::move(task));
        } else {
            if (free == 0 && urgentThreads_ < urgentCap_) {
                startThread();
                ++urgentThreads_;
            }
            urgentQueue_.push_back(std::move(task));
        }
        signal_.notify_one();
        return true;
    }

    std::size_t busy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_ + queuedCount();
    }

    // Lets the running requests end and drops the ones not yet started.
    void stop() {
        std::vector<std::thread> threads;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropped.swap(normalQueue_);
            for (auto& t : urgentQueue_) dropped.push_back(std::move(t));
            urgentQueue_.clear();
            threads.swap(threads_);
        }
        signal_.notify_all();
        for (std::thread& t : threads) t.join();
        // The tasks' captures (connections, requests) go outside the lock.
        dropped.clear();
    }

private:
    std::size_t queuedCount() const { return normalQueue_.size() + urgentQueue_.size(); }

    void startThread() {
        threads_.emplace_back([this] {
            ::pthread_setname_np(::pthread_self(), "http-worker");
            loop();
        });
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            signal_.wait(lock, [&] { return stopping_ || queuedCount() > 0; });
            if (stopping_) return;
            // Urgent requests first.
            const bool urgent = !urgentQueue_.empty();
            auto& queue = urgent ? urgentQueue_ : normalQueue_;
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            ++running_;
            if (!urgent) ++runningNormal_;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --running_;
            if (!urgent) --runningNormal_;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> normalQueue_;
    std::deque<std::function<void()>> urgentQueue_;
    std::vector<std::thread> threads_;
    std::size_t running_ = 0;
    std::size_t runningNormal_ = 0;
    std::size_t normal_ = 1;
    std::size_t urgentThreads_ = 0;
    std::size_t urgentCap_ = 0;
    bool stopping_ = false;
};

Dispatcher::Dispatcher() : pool_(std::make_unique<Pool>()) {}

Dispatcher::~Dispatcher() { pool_->stop(); }

void Dispatcher::add(Route route) { routes_.push_back(std::move(route)); }

bool Dispatcher::hasRoute(std::string_view method, std::string_view path) const {
    return std::any_of(routes_.begin(), routes_.end(),
                       [&](const Route& r) { return r.method == method && !r.prefix && r.path == path; });
}

void Dispatcher::setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

void Dispatcher::startWorkers(std::size_t normal, std::size_t urgent, std::size_t urgentCap) {
    pool_->start(normal, urgent, urgentCap);
}

void Dispatcher::stopWorkers() { pool_->stop(); }

std::size_t Dispatcher::busyWorkers() const { return pool_->busy(); }

const Route* Dispatcher::find(const std::string& method, const std::string& path, std::string& allow) const {
    const std::string wanted = method == "HEAD" ? std::string("GET") : method;
    const Route* found = nullptr;
    std::vector<std::string> methods;
    for (const Route& r : routes_) {
        if (!r.matchesPath(path)) continue;
        if (method == "HEAD" && r.method == "HEAD") return &r;
        if (!found && r.takes(wanted)) found = &r;
        if (!r.method.empty() && std::find(methods.begin(), methods.end(), r.method) == methods.end())
            methods.push_back(r.method);
    }
    if (found) return found;
    for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return nullptr;
}

Response Dispatcher::run(const Route& route, const Request& request) const {
    Response res;
    try {
        route.handler(request, res);
        return res;
    } catch (const std::exception& e) {
        if (log_) log_("internal fault in " + request.method + " " + request.path + ": " + e.what());
    } catch (...) {
        if (log_) log_("internal fault in " + request.method + " " + request.path);
    }
    Response fault;
    fault.status = 500;
    fault.body = "internal fault";
    return fault;
}

std::optional<Response> Dispatcher::dispatch(const std::shared_ptr<const Request>& request, Reply later) {
    std::string allow;
    const Route* route = find(request->method, request->path, allow);
    if (!route) {
        Response res;
        if (allow.empty()) {
            res.status = 404;
            res.body = "no such page";
        } else {
            res.status = 405;
            res.body = "this page is used with " + allow;
            res.setHeader("Allow", allow);
        }
        return res;
    }
    if (route->options.run == Run::Inline) return run(*route, *request);
    const bool urgent = route->options.urgent && route->options.urgent(*request);
    std::size_t busy = 0;
    auto task = [this, route, request, later = std::move(later)] { later(run(*route, *request)); };
    if (pool_->trySubmit(std::move(task), urgent, busy)) return std::nullopt;
    Route refusal = *route;
    refusal.handler = [&](const Request& req, Response& res) {
        if (route->options.busy) return route->options.busy(req, res, busy);
        res.status = 503;
        res.body = "the server is busy with " + std::to_string(busy) + " other requests; try again";
        res.setHeader("Retry-After", "1");
    };
    return run(refusal, *request);
}

}  // namespace rotunda::http
