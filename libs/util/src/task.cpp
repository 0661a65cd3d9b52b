/*
 * Names threads in reports and reports how spawned tasks ended. report_task_end rethrows the
 * captured exception to sort it: a system_error carrying operation_aborted is traced as a
 * cancellation, and anything else goes to logging::report_fatal together with the current thread's
 * name.
 */
#include "util/task.hpp"

#include <pthread.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logging.hpp"

namespace util {
namespace {
constexpr std::string_view kLogTarget = "util::task";
}

std::string current_thread_name() {
    char name[32] = {};
    // A failed call or an empty name, as for a thread never named, both give "<unnamed>".
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    return name;
}

namespace detail {
void report_task_end(std::string const& name, std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
            logging::trace(kLogTarget, "task {} was cancelled", name);
            return;
        }
        logging::report_fatal(current_thread_name(),
                              fmt::format("failed in task '{}': {}", name, e.what()));
    } catch (std::exception const& e) {
        logging::report_fatal(current_thread_name(),
                              fmt::format("failed in task '{}': {}", name, e.what()));
    } catch (...) {
        logging::report_fatal(current_thread_name(),
                              fmt::format("failed in task '{}': unknown exception", name));
    }
}
}  // namespace detail

}  // namespace util
