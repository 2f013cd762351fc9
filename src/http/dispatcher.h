// dispatcher.h - which route answers a request, and where its handler runs.
//
// Routes are matched in the order they were added; a HEAD request takes the
// GET routes. A path no route serves gets 404, a method its routes do not
// take 405 with Allow. A route runs inline (on the caller's thread, the
// server's IO thread, so it must never wait) or on one of a small pool of
// workers. A request for a worker that finds none free is not queued: it
// is answered at once by the route's busy handler (503 by default). A
// request the route marks urgent is never refused for want of a worker:
// it takes a free one, or one of the threads kept or started for urgent
// requests, or else waits first in line for the next worker that finishes.
// A handler that throws gets 500, and the fault is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace rotunda::http {

struct Route {
    std::string method;  // "" takes every method
    std::string path;
    bool prefix = false;  // `path` is matched as a beginning
    Handler handler;
    RouteOptions options;

    bool matchesPath(std::string_view p) const { return prefix ? p.substr(0, path.size()) == path : p == path; }
    bool takes(std::string_view m) const { return method.empty() || method == m; }
};

class Dispatcher {
public:
    using Reply = std::function<void(Response)>;

    Dispatcher();
    // Stops the workers.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Before the first request.
    void add(Route route);
    bool hasRoute(std::string_view method, std::string_view path) const;
    void setLog(std::function<void(const std::string&)> log);

    // Starts `normal` workers and `urgent` more for the urgent requests;
    // while those are busy, more are started for urgent requests, up to
    // `urgentCap` in all.
    void startWorkers(std::size_t normal, std::size_t urgent, std::size_t urgentCap);
    // Lets the running requests end and drops the ones not yet started.
    void stopWorkers();
    // Requests the workers are running now or that wait for one (urgent
    // ones only).
    std::size_t busyWorkers() const;

    // Answers a request: the response now (404, 405, an inline route's, a
    // busy answer), or nothing when a worker runs the route; `later` then
    // gets the response, on that worker's thread.
    std::optional<Response> dispatch(const std::shared_ptr<const Request>& request, Reply later);

private:
    class Pool;

    const Route* find(const std::string& method, const std::string& path, std::string& allow) const;
    // Runs a handler; a fault becomes 500 and a line in the log.
    Response run(const Route& route, const Request& request) const;

    std::vector<Route> routes_;
    std::function<void(const std::string&)> log_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace rotunda::http
