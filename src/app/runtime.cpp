#include "app/runtime.hpp"

#include <algorithm>

#include <boost/asio/detail/reactor.hpp>

namespace brimwick {

Runtime::Runtime(unsigned workers) {
    workers = std::max(workers, 1u);
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        // Each context's poller (three descriptors) is opened now rather than by the
        // first connection it is given: what the process holds is settled before it
        // serves, and a start that cannot have it fails whole.
        boost::asio::use_service<boost::asio::detail::reactor>(workers_.back()->io);
    }
    try {
        for (auto& worker : workers_) {
            worker->thread = std::thread([&io = worker->io] { io.run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

Runtime::~Runtime() {
    stop();
    // The first context last: start-up's and the listeners' tasks live there.
    while (!workers_.empty()) workers_.pop_back();
}

WorkerExecutors Runtime::worker_executors() {
    WorkerExecutors executors;
    for (auto& worker : workers_) executors.push_back(worker->io.get_executor());
    return executors;
}

// Every thread is joined before any context goes: a handler on one context may hold a
// connection registered with another.
void Runtime::stop() {
    for (auto& worker : workers_) {
        worker->work.reset();
        worker->io.stop();
    }
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

}  // namespace brimwick
