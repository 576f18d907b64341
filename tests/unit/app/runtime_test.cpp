// The runtime's workers: each context is run by a thread of its own.
#include "app/runtime.hpp"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

namespace brimwick {
namespace {

// Posts a task that records its thread id, then blocks on the future until that task has run. The
// executor must therefore be served by some thread other than the caller's, or this never returns.
std::thread::id thread_running(const boost::asio::any_io_executor& executor) {
    std::promise<std::thread::id> ran;
    boost::asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
}

// The test expects three workers on three distinct threads, none of them the test's own thread.
// The first worker must equal runtime.executor(), and two posts to one worker must land on the
// same thread.
TEST(Runtime, EachWorkerIsOneThreadOfItsOwn) {
    Runtime runtime(3);
    const WorkerExecutors workers = runtime.worker_executors();
    ASSERT_EQ(workers.size(), 3u);
    EXPECT_EQ(workers.front(), runtime.executor());
    std::set<std::thread::id> threads;
    for (const auto& worker : workers) {
        const auto id = thread_running(worker);
        EXPECT_EQ(thread_running(worker), id) << "a worker's tasks all run on its one thread";
        threads.insert(id);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace brimwick
