// The asynchronous runtime: a fixed set of worker threads, each running an I/O context
// of its own. Everything else in the process is a task on one of them.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "session/worker_executors.hpp"

namespace brimwick {

class Runtime {
public:
    // Starts `workers` threads; throws if one cannot be started, with none left running.
    explicit Runtime(unsigned workers);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops every context and joins every thread; tasks still queued never run.
    ~Runtime();

    // The first worker's, where start-up, the listeners and the background tasks run.
    boost::asio::any_io_executor executor() { return workers_.front()->io.get_executor(); }
    WorkerExecutors worker_executors();

private:
    struct Worker {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
            boost::asio::make_work_guard(io);
        std::thread thread;
    };

    void stop();

    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace brimwick
