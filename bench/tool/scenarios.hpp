// The load scenarios, one file each: each runs on its own io_context, prints its
// table and JSON line, and returns the process's exit status.
#pragma once

#include "event_loop.hpp"
#include "options.hpp"

namespace brimwick::bench {

// P pairs, each cli keeping at most W data frames unacknowledged.
int run_throughput(const Options& o, const tcp::endpoint& endpoint);
// P pairs at a fixed total rate; one-way delay of each data frame.
int run_latency(const Options& o, const tcp::endpoint& endpoint);
// N joined connections in N/2 rooms; the server's resident memory per connection.
int run_idle(const Options& o, const tcp::endpoint& endpoint);
// C workers joining a pair, closing it and starting over.
int run_churn(const Options& o, const tcp::endpoint& endpoint);

}  // namespace brimwick::bench
