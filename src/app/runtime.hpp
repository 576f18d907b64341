// The asynchronous runtime: one I/O context run by a fixed set of worker threads.
// Everything else in the process is a task on it.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace brimwick {

class Runtime {
public:
    // Starts `workers` threads; throws if one cannot be started, with none left running.
    explicit Runtime(unsigned workers);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops the context and joins every thread; tasks still queued never run.
    ~Runtime();

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    void stop();

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace brimwick
