#include "app/runtime.hpp"

namespace brimwick {

Runtime::Runtime(unsigned workers) : io_(static_cast<int>(workers)), work_(boost::asio::make_work_guard(io_)) {
    threads_.reserve(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
        stop();
        throw;
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace brimwick
