// Runs one disabled test of the running test executable in a new process: for what a fresh process
// must be able to do (open a stored key, read a stored file) with nothing done before it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace VskTest {

// The running executable's path.
inline std::string SelfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs the disabled test `test` of this executable in a new process, with `environment` (shell
// assignments) before it; true when it ran and passed, its output the failure's text otherwise.
inline bool RunChildTest(const std::string& test, const std::string& environment) {
    const std::string command = environment + " '" + SelfPath() +
                                "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    const bool passed = status == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
    if (!passed) ADD_FAILURE() << output;
    return passed;
}

}  // namespace VskTest
