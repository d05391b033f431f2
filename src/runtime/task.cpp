/*
 * Starts background coroutines and turns an exception that ends one into an ERROR "Task failed"
 * line. Optional failures without a supervisor are only logged. Otherwise the failure goes to the
 * TaskSupervisor, which logs it and, for a vital task, keeps the first failure text under its
 * mutex and then calls the end-run callback outside that lock.
 */
#include "runtime/task.h"

#include <cassert>

#include <fmt/format.h>

#include "logger/logger.h"

namespace tarvo::runtime {
namespace {

void log_failure(std::string_view target, std::string_view task, Vitality vitality,
                 std::string_view error) {
    logger::error(target, "Task failed",
                  {{"task", task}, {"error", error}, {"vital", vitality == Vitality::Vital}});
}

}  // namespace

void TaskSupervisor::report(std::string_view target, std::string_view task, Vitality vitality,
                            std::string_view error) {
    log_failure(target, task, vitality, error);
    // An optional failure stops after logging, so it is never recorded as the run's failure.
    if (vitality != Vitality::Vital) return;
    {
        std::lock_guard lock(mutex_);
        // Only the first vital failure is kept. A later one returns here, which is what makes
        // end_run_ run once.
        if (vital_failure_) return;
        vital_failure_ = fmt::format("task '{}' failed: {}", task, error);
    }
    // Called after the lock is released, so an end_run_ that reads vital_failure() does not lock
    // mutex_ a second time.
    if (end_run_) end_run_();
}

std::optional<std::string> TaskSupervisor::vital_failure() const {
    std::lock_guard lock(mutex_);
    return vital_failure_;
}

std::string describe(const std::exception_ptr& failure) {
    // Rethrowing is how the stored exception's type is reached. Anything not derived from
    // std::exception gives a fixed text.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void spawn(net::any_io_executor executor, TaskName name, net::awaitable<void> task,
           Vitality vitality, TaskSupervisorPtr supervisor) {
    assert(vitality == Vitality::Optional || supervisor);
    net::co_spawn(std::move(executor), std::move(task),
                  [name = std::move(name), vitality,
                   supervisor = std::move(supervisor)](const std::exception_ptr& failure) {
                      // The completion handler also runs when the task returns normally; a null
                      // exception_ptr means there is nothing to report.
                      if (!failure) return;
                      const std::string error = describe(failure);
                      if (supervisor) {
                          supervisor->report(name.target, name.name, vitality, error);
                      } else {
                          log_failure(name.target, name.name, vitality, error);
                      }
                  });
}

}  // namespace tarvo::runtime
