#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace tarvo::test {

// Sets an environment variable (or, given nullptr, removes it) for one scope and puts back
// what was there. Tests run one at a time in their process, and no thread of the test reads
// the environment while it changes.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe)
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) {
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);  // NOLINT(concurrency-mt-unsafe)
        } else {
            ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tarvo::test
