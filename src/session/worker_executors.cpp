/*
 * Maps a room id to one worker executor by hashing it, so both peers of a room land on the same
 * worker, and re-registers a socket's descriptor with another worker's I/O context.
 */
#include "session/worker_executors.hpp"

#include <unistd.h>

#include <functional>

namespace brimwick {

const boost::asio::any_io_executor& room_executor(const WorkerExecutors& workers, std::string_view room_id) {
    return workers[std::hash<std::string_view>{}(room_id) % workers.size()];
}

Result<boost::asio::ip::tcp::socket, boost::system::error_code> move_to_worker(
    boost::asio::ip::tcp::socket socket, const boost::asio::any_io_executor& executor) {
    if (socket.get_executor() == executor) return socket;
    boost::system::error_code ec;
    // The protocol is read while the socket still owns the descriptor, since assign needs it.
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return unexpected(ec);
    const int fd = socket.release(ec);
    if (ec) return unexpected(ec);
    boost::asio::ip::tcp::socket moved(executor);
    moved.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return unexpected(ec);
    }
    return moved;
}

}  // namespace brimwick
