// vekhost-server: parses the command line, prepares logging and the runtime, serves until a
// termination request, then tears everything down in order.
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "fs/temp_dirs.hpp"
#include "logging/logging.hpp"
#include "server/access_token.hpp"
#include "server/cli.hpp"
#include "server/runtime.hpp"
#include "server/server.hpp"
#include "util/error.hpp"
#include "util/termination.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "server";
constexpr int kFatalStatus = 101;
constexpr auto kRuntimeShutdownLimit = std::chrono::seconds(1);

// Set once the fatal-error hook is installed: from then on fatal errors are logged, not printed.
bool g_fatal_errors_logged = false;

int report_fatal_error(std::string_view message) {
    auto const description = std::string{"failed: "} + std::string{message};
    if (g_fatal_errors_logged) {
        logging::report_fatal("main", description);
    } else {
        std::fprintf(stderr, "thread 'main' %s\n", description.c_str());
    }
    return kFatalStatus;
}

// Creates the logs directory (owner-only for the directories made here) and returns its
// canonical path.
[[nodiscard]] util::Result<std::filesystem::path> prepare_logs_dir(
    std::filesystem::path const& path) {
    if (auto ec = logging::create_private_directories(path)) {
        return util::Error::from_os(ec.value()).context("cannot create directory " + path.string());
    }
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return util::Error::from_os(ec.value()).context("cannot resolve " + path.string());
    return {boost::system::in_place_value, std::move(canonical)};
}

// Every connection, stream and child takes descriptors: the soft limit (often 1024) goes up to the
// hard one, which the administrator set.
void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

int run(server::Opts opts) {
    std::optional<std::filesystem::path> logs_dir;
    if (opts.logs_path) {
        auto prepared = prepare_logs_dir(*opts.logs_path);
        if (!prepared) {
            throw util::FatalError(prepared.error().context("invalid logs-path").report());
        }
        logs_dir = std::move(*prepared);
    }
    std::optional<server::TokenDigest> token;
    if (opts.connection_token_file) {
        auto read = server::read_connection_token(*opts.connection_token_file);
        if (!read) {
            throw util::FatalError(read.error().context("invalid connection-token-file").report());
        }
        token = *read;
    }
    logging::install(logging::read_level_config().value_or(logging::default_level_config()),
                     logs_dir);
    logging::install_fatal_error_hook();
    g_fatal_errors_logged = true;
    logging::info(kLogTarget, "vekhost-server started with {}", server::debug_string(opts));

    raise_descriptor_limit();
    std::optional<server::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (std::system_error const& e) {
        throw util::FatalError(std::string{"failed to create the runtime: "} + e.what());
    }
    auto termination = util::install_termination_watchers(true);
    auto const temp_dirs = std::make_shared<fs::TempDirs>();
    server::ServerInputs inputs{
        .instance = opts.instance_uid,
        .port = opts.port,
        .exposed = opts.exposed,
        .allowed_origins = std::move(opts.allowed_origins),
        .token = token,
        .handshake_timeout = opts.handshake_timeout,
        .blocking = runtime->blocking(),
        .temp_dirs = temp_dirs,
        .connection_executor = [&runtime] { return runtime->next_worker(); }};
    asio::co_spawn(runtime->io(), server::run_server(std::move(inputs), std::move(termination)),
                   asio::use_future)
        .get();
    temp_dirs->dispose();

    logging::debug(kLogTarget, "Terminating runtime");
    bool const stopped = runtime->shut_down(kRuntimeShutdownLimit);
    logging::info(kLogTarget, "vekhost-server is shut down");
    if (!stopped) {
        // Abandoned threads may still run: skip static destructors, which they might use.
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a socket or pipe whose reader is gone must fail with EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // One malloc arena for all threads: stream chunks are allocated on one thread (the blocking
    // pool) and freed on another (a worker), and with an arena per thread every such free went to
    // a foreign arena that kept giving pages back to the system and faulting them in again. For
    // the same reason up to 4 MiB of free memory stay at the top of the heap (instead of 128 KiB):
    // a stream's frames come and go in that range.
    // Setting the trim threshold also fixes the threshold above which blocks are mapped on their
    // own at 128 KiB; the sender's batch buffer (about 1 MiB while a file streams) would then be
    // mapped and faulted in anew for every batch, so blocks up to 4 MiB come from the heap too.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    auto command_line = server::parse_command_line(argc, argv);
    if (!command_line.opts) return command_line.exit_status;
    try {
        return run(std::move(*command_line.opts));
    } catch (std::exception const& e) {
        return report_fatal_error(e.what());
    }
}
