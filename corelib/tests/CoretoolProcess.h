#pragma once
// Test helper: a running coretool (CORETOOL_PATH) started from an argument
// list, with its standard input a pipe the test holds (commands that wait
// for the end of their input run until the test closes it) and its standard
// output a pipe the test reads (see testsupport::ChildProcess).

#include "testsupport/ChildProcess.h"

#include <string>
#include <vector>

namespace corelib_test {

class CoretoolProcess : public testsupport::ChildProcess {
public:
    // extraEnv: "NAME=value" entries added to this process's environment.
    explicit CoretoolProcess(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {})
        : ChildProcess(WithTool(std::move(args)), Setup(extraEnv))
    {
    }

private:
    static testsupport::ProcessSetup Setup(const std::vector<std::string>& extraEnv)
    {
        testsupport::ProcessSetup setup;
        setup.extraEnvironment = extraEnv;
        return setup;
    }
    static std::vector<std::string> WithTool(std::vector<std::string> args)
    {
        args.insert(args.begin(), CORETOOL_PATH);
        return args;
    }
};

} // namespace corelib_test
