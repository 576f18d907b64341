#include "session/worker_executors.hpp"

#include <functional>

namespace brimwick {

const boost::asio::any_io_executor& room_executor(const WorkerExecutors& workers, std::string_view room_id) {
    return workers[std::hash<std::string_view>{}(room_id) % workers.size()];
}

}  // namespace brimwick
