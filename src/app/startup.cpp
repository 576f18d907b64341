#include "app/startup.hpp"

#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/args.hpp"
#include "app/runtime.hpp"
#include "app/worker_count.hpp"
#include "config/config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "log/log_failure.hpp"
#include "metrics/metrics_server.hpp"
#include "server/housekeeping_tasks.hpp"
#include "server/relay_state.hpp"

namespace brimwick {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How start-up ended: it served and stopped (in practice never), the command line
// asked for an exit, or a step failed.
using RunOutcome = std::variant<Ok, ExitNow, ContextError>;

// Start-up, in its fixed order. Every failing step ends here with its error and
// leaves nothing behind: no listener, no task, no log line after it.
asio::awaitable<RunOutcome> run(int argc, const char* const* argv, WorkerExecutors workers) {
    auto parsed = parse_args(argc, argv, std::cout, std::cerr);
    if (auto* exit = std::get_if<ExitNow>(&parsed)) co_return *exit;
    const Args& args = std::get<Args>(parsed);

    // Checked before the configuration is read, so a typo costs no file access.
    auto listen = parse_listen_address(args.listen);
    if (!listen) co_return ContextError{"invalid --listen address " + args.listen, listen.error()};

    auto config = load_config(args.config);
    if (!config) co_return config.error();

    RelayState state = make_relay_state(std::move(config).value());
    state.workers = std::make_shared<const WorkerExecutors>(std::move(workers));

    const auto executor = co_await asio::this_coro::executor;
    const std::string address = to_string(*listen);
    auto listener = bind_listener(executor, tcp::endpoint(listen->ip, listen->port));
    if (!listener) {
        co_return ContextError{"failed to bind relay listener on " + address, listener.error()};
    }
    // Bound before anything starts serving, so that a port taken ends start-up whole.
    std::optional<tcp::acceptor> metrics_listener;
    if (const auto& metrics = state.config->metrics.listen) {
        auto bound = bind_listener(executor, tcp::endpoint(metrics->ip, metrics->port));
        if (!bound) {
            co_return ContextError{"failed to bind metrics listener on " + to_string(*metrics), bound.error()};
        }
        metrics_listener = std::move(bound).value();
    }

    log_info("relay listening on ws://" + address + "/ws");
    if (metrics_listener) {
        log_info("metrics listening on http://" + to_string(*state.config->metrics.listen) + "/metrics");
        start_metrics_server(executor, std::move(*metrics_listener), state);
    }
    start_background_tasks(executor, state);
    auto router = std::make_shared<const Router>(build_router(state));

    std::optional<ContextError> failure;
    try {
        co_await serve(std::move(listener).value(), std::move(router), state.http_connections);
    } catch (const std::exception& e) {
        failure = ContextError{"relay server failed", e.what()};
    }
    if (failure) co_return *failure;
    co_return Ok{};
}

}  // namespace

std::string error_report(const ContextError& error) {
    std::string report = "Error: " + error.context + "\n\nCaused by:\n    ";
    for (char c : error.cause) {
        report += c;
        if (c == '\n') report += "    ";
    }
    return report;
}

int run_process(int argc, const char* const* argv) {
    std::unique_ptr<Runtime> runtime;
    const unsigned workers = available_workers();
    try {
        runtime = std::make_unique<Runtime>(workers);
    } catch (const std::exception& e) {
        write_stderr_line(std::string("Failed building the Runtime: ") + e.what());
        return kRuntimeFailedExitStatus;
    }

    std::promise<RunOutcome> finished;
    auto outcome = finished.get_future();
    asio::co_spawn(runtime->executor(), run(argc, argv, runtime->worker_executors()),
                   [&finished](std::exception_ptr thrown, RunOutcome result) {
                       if (thrown) result = ContextError{"relay server failed", exception_text(thrown)};
                       finished.set_value(std::move(result));
                   });

    // While the relay serves, this waits for good.
    RunOutcome result = outcome.get();
    runtime.reset();

    if (auto* exit = std::get_if<ExitNow>(&result)) return exit->status;
    if (auto* error = std::get_if<ContextError>(&result)) {
        write_stderr_line(error_report(*error));
        return kStartupFailedExitStatus;
    }
    return 0;
}

}  // namespace brimwick
