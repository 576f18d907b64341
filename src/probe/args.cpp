/*
 * Turns brimwick-probe's arguments into ProbeArgs or, for help and errors, into a ProbeUsageExit
 * after CLI11 has written its text to the given streams. The timeout is range-checked in seconds
 * and then rounded to whole milliseconds. Each optional file is set only when its option appeared
 * on the command line.
 */
#include "probe/args.hpp"

#include <cmath>
#include <ostream>

#include <CLI/CLI.hpp>

namespace brimwick {

std::variant<ProbeArgs, ProbeUsageExit> parse_probe_args(int argc, const char* const* argv, std::ostream& out,
                                                         std::ostream& err) {
    ProbeArgs args;
    double timeout_seconds = kDefaultProbeTimeoutSeconds;
    std::string ca_file;
    std::string prometheus_file;

    CLI::App app{"Pairs two peers through a brimwick relay and checks every byte they exchange",
                 "brimwick-probe"};
    // Each parse error is followed by the full help text.
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
        return "error: " + std::string(e.what()) + "\n\n" + parser->help();
    });
    app.add_option("url", args.url, "ws://host:port/ws or wss://host/ws")->required();
    // A probe that waits for ever never reports; a timeout below a millisecond could
    // never pass.
    app.add_option("--timeout", timeout_seconds, "Seconds the whole probe may take")
        ->type_name("SECONDS")
        ->default_val(kDefaultProbeTimeoutSeconds)
        ->check(CLI::Range(0.001, 3600.0))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    // The option pointers are kept so that, after parsing, presence can be told apart from an
    // empty value.
    auto* ca_option = app.add_option("--ca-file", ca_file, "Trust only this CA file for wss (default: the system store)")
                          ->type_name("FILE")
                          ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* prometheus_option =
        app.add_option("--prometheus", prometheus_file, "Write the result for node_exporter's textfile collector")
            ->type_name("FILE")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 answers 0 for help and its own codes for errors; ours are 0 and 2.
        int code = app.exit(e, out, err);
        // --help yields 0; every parse error yields 2, whatever code CLI11 gives it.
        return ProbeUsageExit{code == 0 ? 0 : kProbeUsageExitStatus};
    }
    // Rounds to the nearest millisecond: 2.5 gives 2500 ms, and the lowest allowed value, 0.001,
    // gives 1 ms.
    args.timeout = std::chrono::milliseconds(std::llround(timeout_seconds * 1000));
    // An explicitly given empty path still counts as given.
    if (ca_option->count() > 0) args.ca_file = ca_file;
    if (prometheus_option->count() > 0) args.prometheus_file = prometheus_file;
    return args;
}

}  // namespace brimwick
