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

// Threads that run the requests whose answer may wait. A request is taken
// only while a thread is free for it, so nothing ever waits in the queue
// for longer than a thread takes to wake.
class Dispatcher::Pool {
public:
    void start(std::size_t normal, std::size_t urgent) {
        normal_ = std::max<std::size_t>(normal, 1);
        total_ = normal_ + urgent;
        for (std::size_t i = 0; i < total_; ++i) {
            threads_.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "http-worker");
                loop();
            });
        }
    }

    // False, with the number of running requests, when no thread is free.
    bool trySubmit(std::function<void()> task, bool urgent, std::size_t& busy) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy = busy_;
        if (stopping_ || busy_ >= (urgent ? total_ : normal_)) return false;
        ++busy_;
        queue_.push_back(std::move(task));
        signal_.notify_one();
        return true;
    }

    std::size_t busy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return busy_;
    }

    // Lets the running requests end and drops the ones not yet started.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            busy_ -= queue_.size();
            queue_.clear();
        }
        signal_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            signal_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --busy_;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t busy_ = 0;
    std::size_t normal_ = 1;
    std::size_t total_ = 1;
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

void Dispatcher::startWorkers(std::size_t normal, std::size_t urgent) { pool_->start(normal, urgent); }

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
