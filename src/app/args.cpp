#include "app/args.hpp"

#include <ostream>

#include <CLI/CLI.hpp>

namespace brimwick {

std::variant<Args, ExitNow> parse_args(int argc, const char* const* argv, std::ostream& out,
                                       std::ostream& err) {
    Args args;
    std::string config;

    CLI::App app{"Brimwick websocket relay", "brimwick-relay"};
    // A mistyped command line should show how to write it correctly.
    app.failure_message([](const CLI::App* parser, const CLI::Error& e) {
        return "error: " + std::string(e.what()) + "\n\n" + parser->help();
    });
    app.add_option("--listen", args.listen)
        ->type_name("LISTEN")
        ->default_val(std::string(kDefaultListen))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    auto* config_option = app.add_option("--config", config)
                              ->type_name("CONFIG")
                              ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 answers 0 for help and its own codes for errors; ours are 0 and 2.
        int code = app.exit(e, out, err);
        return ExitNow{code == 0 ? 0 : kUsageExitStatus};
    }
    if (config_option->count() > 0) args.config = config;
    return args;
}

}  // namespace brimwick
