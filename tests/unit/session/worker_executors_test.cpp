// Which worker a room's connections run on.
#include "session/worker_executors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace brimwick {
namespace {

// Places a hundred room names over three executors and asks twice for each name, the second time
// with a new string copy, so the choice must depend only on the room's text.
TEST(RoomExecutor, ARoomAlwaysGetsOneWorkerAndRoomsSpreadOverAll) {
    boost::asio::io_context a(1), b(1), c(1);
    const WorkerExecutors workers{a.get_executor(), b.get_executor(), c.get_executor()};
    std::vector<int> rooms_per_worker(workers.size(), 0);
    for (int i = 0; i < 100; ++i) {
        const std::string room = "room-" + std::to_string(i);
        const auto& first = room_executor(workers, room);
        EXPECT_EQ(first, room_executor(workers, std::string(room)));  // the cli's and the app's
        for (std::size_t k = 0; k < workers.size(); ++k) rooms_per_worker[k] += first == workers[k];
    }
    // An even spread gives about 33 rooms per worker. Requiring more than 10 on each shows that no
    // worker is left out.
    for (int rooms : rooms_per_worker) EXPECT_GT(rooms, 10);
}

}  // namespace
}  // namespace brimwick
