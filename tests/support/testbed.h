#pragma once

#include <map>
#include <string>

namespace tarvo::test {

// A namespace joined to the host by a veth pair (tests/tools/testbed), torn down at
// scope end. Traffic goes only between the two ends. Each bed gets a name of its own
// (`prefix`, the process id and a counter) and a subnet no other bed holds; a bed that
// exists already, an operator's or another test run's, is never touched. The bed names
// this process as its owner, so that it is reaped if the process dies without its
// destructor running.
class Testbed {
public:
    explicit Testbed(const std::string& prefix);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    bool ok() const { return ok_; }
    // Why the bed did not come up, when !ok().
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    const std::string& host_if() const { return vars_.at("TESTBED_HOST_IF"); }
    const std::string& ns_if() const { return vars_.at("TESTBED_NS_IF"); }
    const std::string& host4() const { return vars_.at("TESTBED_HOST4"); }
    const std::string& ns4() const { return vars_.at("TESTBED_NS4"); }
    const std::string& host6() const { return vars_.at("TESTBED_HOST6"); }
    const std::string& ns6() const { return vars_.at("TESTBED_NS6"); }

    // The test bed tool with this bed's name: `tool() + " scan syn"`.
    std::string tool() const;
    // Runs a shell command inside the namespace; returns its exit status.
    int exec(const std::string& shell_command) const;
    // Runs a Python 3 program inside the namespace.
    int python(const std::string& program) const;

    // A bed name for this process: `prefix` cut to 5 characters, the pid, then `serial`
    // in base 36. Below serial 1296 that is at most 14 characters, so NAME0 and NAME1 fit
    // an interface name; `up` refuses a longer one.
    static std::string name_for(const std::string& prefix, unsigned serial);

private:
    std::string name_;
    std::map<std::string, std::string> vars_;
    std::string error_;
    bool ok_ = false;
    bool owned_ = false;  // this object brought the bed up, so it takes it down
};

}  // namespace tarvo::test
