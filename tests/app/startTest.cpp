// The built program started as a user starts it, on the offscreen platform, in a fresh user folder
// (home, XDG folders and the Kestrovan state folders of a new temporary root): it must build its main
// window and keep running.
//
// Nothing outside the program can close an offscreen window, and the program has no switch that
// ends it, so the test knows the window is up from the program's own developer log: started with
// "-trace" (level 3 for the run), the program writes the exit line of its window's construction
// ("CKestrovanDlg::OnInitDialog ->"), and then the start-up thread's listing of the providers
// ("PKI::CCsp::GetAllCspArr ->"), which it begins only after the window's event loop has answered it:
// the program runs on past its start. The test then ends the program with SIGTERM and counts an end by
// that signal as a good run; that closing the window ends the run with 0 is shown by the window tests.
//
// The end of a run is shown with a probe: the program as main() runs it, whose user closes the window
// once the GOST test token (the configured PKCS#11 library) is among the providers. The token writes
// its C_Initialize and C_Finalize calls into a file, read after the probe ended.
#include "tempRoot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Every developer log under the folder, read whole.
std::string readLogs(const std::filesystem::path& root) {
    std::string text;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".dev.log") == 0) {
            std::ifstream in(it->path(), std::ios::binary);
            text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

// The environment of this process with the fresh root's folders, the offscreen platform, no trace of
// the test root, and `extra` on top.
std::vector<std::string> programEnvironment(const VskTest::TempFolder& root,
                                            const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : VskTest::RootEnvironment(root.path())) variables[name] = value;
    std::filesystem::create_directories(root / "tmp");
    variables["TMPDIR"] = (root / "tmp").string();
    variables["QT_QPA_PLATFORM"] = "offscreen";
    variables.erase("KESTROVAN_TEST_ROOT");
    variables.erase("KESTROVAN_ADMIN");
    for (const auto& [name, value] : extra) variables[name] = value;
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    return texts;
}

// Starts `program` with "-trace" in the environment; 0 when it could not be started.
pid_t startProgram(std::string program, std::vector<std::string>& texts) {
    std::vector<char*> environment;
    for (std::string& text : texts) environment.push_back(text.data());
    environment.push_back(nullptr);
    std::string trace = "-trace";
    char* arguments[] = {program.data(), trace.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) return 0;
    return pid;
}

TEST(ProgramStart, ShowsItsWindowOnAFreshMachine) {
    VskTest::TempFolder root("kestrovan-start-");
    std::vector<std::string> environment = programEnvironment(root);
    const pid_t pid = startProgram(KESTROVAN_EXE, environment);
    ASSERT_NE(pid, 0) << KESTROVAN_EXE;

    // Up to a minute (sanitizer builds start slowly) for the window and the start-up thread's work
    // that its event loop let through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool shown = false;
    bool running = false;
    int status = 0;
    bool ended = false;
    while (!running && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        const std::string log = readLogs(root.path());
        const size_t window = log.find("CKestrovanDlg::OnInitDialog ->");
        shown = window != std::string::npos;
        running = shown && log.find("PKI::CCsp::GetAllCspArr ->", window) != std::string::npos;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    EXPECT_FALSE(ended) << "the program ended by itself, status " << status;
    // The log is read from the fresh root only: the program used the folders it was given.
    EXPECT_TRUE(shown) << "no window in the developer log:\n" << readLogs(root.path());
    EXPECT_TRUE(running) << "the window's event loop did not serve the start:\n" << readLogs(root.path());
    if (!ended) {
        kill(pid, SIGTERM);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "status " << status;
    }
}

// Closing the window ends the run with the PKCS#11 libraries' clean-up: the library that the start-up
// loaded for the providers is finalised before the process ends.
TEST(ProgramExit, FinalisesTheLoadedTokenLibrary) {
    VskTest::TempFolder root("kestrovan-exit-");
    const std::filesystem::path calls = root / "token-calls.txt";
    // Tokens are providers by default for a user who is not an administrator.
    std::vector<std::string> environment =
        programEnvironment(root, {{"KESTROVAN_ADMIN", "0"},
                                  {"KESTROVAN_PROBE_PKCS11", VSK_GOST_TOKEN_PATH},
                                  {"VSK_GOST_TOKEN_CALL_LOG", calls.string()}});
    const pid_t pid = startProgram(KESTROVAN_EXIT_PROBE, environment);
    ASSERT_NE(pid, 0) << KESTROVAN_EXIT_PROBE;

    // Up to two minutes (sanitizer builds start slowly, and the window waits for its workers).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the window was not closed; log:\n" << readLogs(root.path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::ifstream in(calls);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(recorded, "C_Initialize\nC_Finalize\n");
}

}  // namespace
