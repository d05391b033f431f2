#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/net.h"

namespace tarvo::runtime {

// Whether the daemon can go on without a task once it has failed.
enum class Vitality {
    Optional,  // its failure is logged and the daemon goes on without it
    Vital,     // its failure ends the run with status 1, so that a service manager restarts it
};

// Decides what a failed task does to the run. One per run, shared by the vital tasks;
// any thread may report.
class TaskSupervisor {
public:
    // `end_run` is called once, on the first vital failure, from the failing task's thread.
    explicit TaskSupervisor(std::function<void()> end_run) : end_run_(std::move(end_run)) {}

    // Logs the failure as ERROR with the task's name; a vital one also ends the run.
    void report(std::string_view target, std::string_view task, Vitality vitality,
                std::string_view error);

    // "task 'NAME' failed: ERROR" once a vital task has failed: the run's exit status is then 1.
    std::optional<std::string> vital_failure() const;

private:
    std::function<void()> end_run_;
    mutable std::mutex mutex_;
    std::optional<std::string> vital_failure_;  // guarded by mutex_; the first one only
};

using TaskSupervisorPtr = std::shared_ptr<TaskSupervisor>;

// The text of a caught exception, for a log line.
std::string describe(const std::exception_ptr& failure);

// Names a background task for its failure line (`target` is the diagnostic log target).
struct TaskName {
    TaskName(std::string_view target_, std::string name_)
        : target(target_), name(std::move(name_)) {}
    std::string target;
    std::string name;
};

// The one way to start a background task: `task` runs on `executor`; an exception that
// ends it is logged as ERROR "Task failed" with the task's name. A vital task needs the
// supervisor, which then ends the run.
void spawn(net::any_io_executor executor, TaskName name, net::awaitable<void> task,
           Vitality vitality = Vitality::Optional, TaskSupervisorPtr supervisor = nullptr);

}  // namespace tarvo::runtime
