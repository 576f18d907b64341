// The worker threads' executors, one single-threaded I/O context each. Both peers of a
// room run on their room's worker: a frame forwarded to the partner wakes it on the
// same thread, and no connection needs a strand. (One context shared by every thread
// cost a seventh more CPU per frame with two workers: handlers allocated on one thread
// and freed on another, strands, and the scheduler's shared lock and wake-ups.)
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace brimwick {

// Each runs on one thread.
using WorkerExecutors = std::vector<boost::asio::any_io_executor>;

// The worker a room's connections run on. `workers` must not be empty.
const boost::asio::any_io_executor& room_executor(const WorkerExecutors& workers, std::string_view room_id);

// The same connection, registered with `executor`'s context instead (unchanged when it
// is already there). When the kernel refuses the registration (out of memory, or of
// epoll watches), the socket is closed.
Result<boost::asio::ip::tcp::socket, boost::system::error_code> move_to_worker(
    boost::asio::ip::tcp::socket socket, const boost::asio::any_io_executor& executor);

}  // namespace brimwick
