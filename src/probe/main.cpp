// brimwick-probe: pairs two peers through a relay once and reports how it went, as
// one line, an exit status and, when asked, a node_exporter textfile.
#include <csignal>
#include <iostream>
#include <variant>

#include "probe/args.hpp"
#include "probe/probe.hpp"
#include "probe/relay_url.hpp"
#include "probe/textfile.hpp"

namespace {

// The probe itself may have passed; a monitoring file that is not there is a failure
// of its own kind.
constexpr int kTextfileExitStatus = 7;

int run(int argc, char** argv) {
    auto parsed = brimwick::parse_probe_args(argc, argv, std::cout, std::cerr);
    if (auto* exit = std::get_if<brimwick::ProbeUsageExit>(&parsed)) return exit->status;
    const auto& args = std::get<brimwick::ProbeArgs>(parsed);

    auto url = brimwick::parse_relay_url(args.url);
    if (!url) {
        std::cerr << "error: " << url.error() << "\n";
        return brimwick::kProbeUsageExitStatus;
    }
    brimwick::ProbeSettings settings{*url, args.timeout, std::nullopt};
    if (url->tls) settings.tls = brimwick::ClientTls{args.ca_file.value_or("")};

    const brimwick::ProbeResult result = brimwick::run_probe(settings);
    std::cout << brimwick::result_line(result) << std::endl;

    if (args.prometheus_file) {
        auto written = brimwick::write_file_atomically(*args.prometheus_file,
                                                       brimwick::probe_textfile(result, args.url));
        if (!written) {
            std::cerr << "error: " << written.error() << "\n";
            return kTextfileExitStatus;
        }
    }
    return result.ok() ? 0 : brimwick::failure_exit_status(*result.failure);
}

}  // namespace

int main(int argc, char** argv) {
    // A relay that vanishes mid-write must cost the probe an EPIPE, reported as a
    // failure, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
