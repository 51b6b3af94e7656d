// The screen tests' harness: a real X server (Xvfb) under a real window manager (openbox) for one test
// process, the tools that read where a window lies on it (xprop, xwininfo) and real pointer events
// (xdotool). Each test process starts its own server on a free display, with a window manager that
// keeps a panel's strip of the screen for itself, runs the program's windows on it and ends both when
// the test ends. A test skips only where no X server can be started; a window manager that does not
// come up fails it.
//
// With VSK_SCREEN_SHOTS naming a folder, the tests also save what the screen shows there.
#pragma once

#include "appTestSupport.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ScreenSupport {

// How long the server, the window manager and the window may take to come up under a sanitizer build
// on a busy machine.
inline constexpr int StartBound = 60000;
// The strip at the bottom of the screen the window manager keeps for a panel.
inline constexpr int PanelHeight = 30;

// ---- Processes --------------------------------------------------------------------------------------

// Starts a program with its arguments; `passFd` stays open in it (-1: none), its output goes to
// `outFd` (-1: to the test's own). The child is ended when the test process dies. 0 when it failed.
inline pid_t spawn(const std::vector<std::string>& arguments, int passFd = -1, int outFd = -1) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (passFd >= 0) fcntl(passFd, F_SETFD, 0);
        if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid > 0 ? pid : 0;
}

// How long a tool (xprop, xwininfo, xdotool) may take, and a child being ended, before it is killed: a
// hung one fails the test instead of holding it until CTest's limit.
inline constexpr int ToolBound = 60000;

// Waits for a child until `deadline`; true (with its status) when it ended.
inline bool reap(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills a child and waits for it (SIGKILL cannot be ignored).
inline void kill9(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Ends a child started by spawn and waits for it; one that does not end on SIGTERM within the bound
// is killed.
inline void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    if (!reap(pid, status, std::chrono::steady_clock::now() + std::chrono::milliseconds(ToolBound)))
        kill9(pid);
    pid = 0;
}

// Runs a tool to its end; its standard output, or nullopt when it could not run, failed or did not end
// within the bound (it is killed then).
inline std::optional<std::string> run(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = spawn(arguments, -1, fds[1]);
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ToolBound);
    std::string output;
    bool timedOut = false;
    char buffer[4096];
    pollfd readable{fds[0], POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        const int ready = poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (!pid) return std::nullopt;
    int status = 0;
    if (timedOut || !reap(pid, status, deadline)) {
        kill9(pid);
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// Polls a condition until it holds or `milliseconds` have passed, letting Qt's events flow when there
// is an application; a modal dialog or menu still open when the time is up is closed, so that a wait
// inside its loop ends too and a failing test does not hang.
inline bool waitFor(const std::function<bool()>& condition, int milliseconds) {
    if (QCoreApplication::instance()) return AppTest::WaitFor(condition, milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The numbers after "name:" (or "name =") in a tool's output.
inline std::vector<long> numbersAfter(const std::string& text, const std::string& name) {
    std::vector<long> numbers;
    const size_t at = text.find(name);
    if (at == std::string::npos) return numbers;
    std::istringstream line(text.substr(at + name.size(), text.find('\n', at) - at - name.size()));
    std::string word;
    while (line >> word) {
        while (!word.empty() && (word.back() == ',')) word.pop_back();
        char* rest = nullptr;
        const long value = std::strtol(word.c_str(), &rest, 0);
        if (rest && *rest == '\0' && !word.empty()) numbers.push_back(value);
    }
    return numbers;
}

inline std::string hex(unsigned long id) {
    std::ostringstream text;
    text << "0x" << std::hex << id;
    return text.str();
}

inline std::string describe(const QRect& rect) {
    std::ostringstream text;
    text << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
    return text.str();
}

// ---- The X server and the window manager ----------------------------------------------------------------

class Screen {
public:
    ~Screen() { stop(); }

    // Starts Xvfb on a free display with one screen of `size` and openbox on it; false with the reason
    // when the server cannot start (the window manager's failure is the test's).
    bool startServer(const QSize& size, std::string& why) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            why = "no pipe";
            return false;
        }
        // The server picks a free display itself and writes its number to the pipe when it is ready.
        const std::string screen = std::to_string(size.width()) + "x" + std::to_string(size.height()) + "x24";
        m_server = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten",
                          "tcp", "-nocursor"},
                         fds[1]);
        close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartBound);
        while (m_server && std::chrono::steady_clock::now() < deadline &&
               number.find('\n') == std::string::npos) {
            if (poll(&ready, 1, 100) <= 0) continue;
            char c = 0;
            if (read(fds[0], &c, 1) != 1) break;
            number += c;
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            why = "Xvfb did not start (is it installed? scripts/setup installs it)";
            end(m_server);
            return false;
        }
        m_display = ":" + number.substr(0, number.find('\n'));
        setenv("DISPLAY", m_display.c_str(), 1);
        return true;
    }

    // Starts openbox with a configuration that keeps a panel's strip at the bottom, and waits until it
    // manages the screen.
    bool startWindowManager(const std::string& folder) {
        const std::string config = folder + "/openbox-rc.xml";
        std::ofstream(config) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                 "  <margins><top>0</top><bottom>"
                              << PanelHeight
                              << "</bottom><left>0</left><right>0</right></margins>\n"
                                 "</openbox_config>\n";
        m_windowManager = spawn({"openbox", "--config-file", config});
        if (!m_windowManager) return false;
        return waitFor(
                   [&] {
                       // A window manager that has already gone will not come up: no point in waiting.
                       int status = 0;
                       if (waitpid(m_windowManager, &status, WNOHANG) == m_windowManager) {
                           m_windowManager = 0;
                           return true;
                       }
                       const auto area =
                           run({"xprop", "-root", "-notype", "_NET_WORKAREA", "_NET_SUPPORTING_WM_CHECK"});
                       return area && numbersAfter(*area, "_NET_WORKAREA =").size() >= 4 &&
                              area->find("window id") != std::string::npos;
                   },
                   StartBound) &&
               m_windowManager != 0;
    }

    void stop() {
        end(m_windowManager);
        end(m_server);
    }

    // The work area the window manager announces (the screen less its panel strip).
    QRect workArea() const {
        const auto said = run({"xprop", "-root", "-notype", "_NET_WORKAREA"});
        const std::vector<long> n = said ? numbersAfter(*said, "_NET_WORKAREA =") : std::vector<long>();
        return n.size() >= 4 ? QRect(int(n[0]), int(n[1]), int(n[2]), int(n[3])) : QRect();
    }

private:
    pid_t m_server = 0;
    pid_t m_windowManager = 0;
    std::string m_display;
};

// Where a window lies on the screen by the X server: its own rectangle and that of the window manager's
// frame around it (the child of the root window that holds it).
struct OnScreen {
    QRect client;
    QRect frame;
    bool framed = false;
};

inline std::optional<QRect> absoluteGeometry(unsigned long id) {
    const auto said = run({"xwininfo", "-id", hex(id)});
    if (!said) return std::nullopt;
    const auto x = numbersAfter(*said, "Absolute upper-left X:");
    const auto y = numbersAfter(*said, "Absolute upper-left Y:");
    const auto w = numbersAfter(*said, "Width:");
    const auto h = numbersAfter(*said, "Height:");
    const auto border = numbersAfter(*said, "Border width:");
    if (x.empty() || y.empty() || w.empty() || h.empty()) return std::nullopt;
    const int b = border.empty() ? 0 : int(border[0]);
    // The border is drawn around the window: it is part of what the screen shows of it.
    return QRect(int(x[0]) - b, int(y[0]) - b, int(w[0]) + 2 * b, int(h[0]) + 2 * b);
}

inline std::optional<OnScreen> onScreen(unsigned long client) {
    OnScreen result;
    const auto own = absoluteGeometry(client);
    if (!own) return std::nullopt;
    result.client = *own;
    unsigned long top = client;
    for (int depth = 0; depth < 8; ++depth) {
        const auto tree = run({"xwininfo", "-id", hex(top), "-tree"});
        if (!tree) return std::nullopt;
        const auto root = numbersAfter(*tree, "Root window id:");
        const auto parent = numbersAfter(*tree, "Parent window id:");
        if (root.empty() || parent.empty()) return std::nullopt;
        if (parent[0] == root[0]) break;
        top = static_cast<unsigned long>(parent[0]);
    }
    const auto frame = absoluteGeometry(top);
    if (!frame) return std::nullopt;
    result.frame = *frame;
    result.framed = top != client;
    return result;
}

// A real pointer event: moves the pointer to the point (screen coordinates) and clicks the button.
inline bool click(const QPoint& point, int button) {
    return run({"xdotool", "mousemove", "--sync", std::to_string(point.x()), std::to_string(point.y()),
                "click", std::to_string(button)})
        .has_value();
}

// A real pointer event: moves the pointer to the point (screen coordinates).
inline bool movePointer(const QPoint& point) {
    return run({"xdotool", "mousemove", "--sync", std::to_string(point.x()), std::to_string(point.y())})
        .has_value();
}

// Waits until a shown top-level window is on the screen in the window manager's frame, where Qt
// believes it is; where the X server has it then, or nullopt when it did not get there.
inline std::optional<OnScreen> waitFramed(QWidget& window) {
    std::optional<OnScreen> where;
    const bool framed = waitFor(
        [&] {
            if (!window.windowHandle() || !window.windowHandle()->isExposed()) return false;
            where = onScreen(window.windowHandle()->winId());
            return where && where->framed && where->client == window.geometry();
        },
        StartBound);
    if (!framed) return std::nullopt;
    return where;
}

// ---- The fixture -----------------------------------------------------------------------------------------

class ScreenTest : public ::testing::Test {
protected:
    ~ScreenTest() override {
        // The window and the application go before their X server.
        m_window.reset();
        m_app.reset();
        m_screen.stop();
    }

    // Starts the server, its window manager and the application on it; false (with the reason in
    // m_why) when no X server can start.
    bool startScreen(const QSize& size) {
        // Now and then a window manager cannot open the display its fresh server has just announced;
        // a fresh pair is tried before the test fails.
        constexpr int StartTries = 3;
        bool managed = false;
        for (int attempt = 0; attempt < StartTries && !managed; ++attempt) {
            if (!m_screen.startServer(size, m_why)) {
                m_why = "no X server: " + m_why;
                return false;
            }
            managed = m_screen.startWindowManager(m_root.path());
            if (!managed) m_screen.stop();
        }
        if (!managed) {
            m_why = "openbox did not come up";
            m_cannotRun = true;
            return false;
        }
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: the window talks to none of the desktop's services, nor starts a bus of its
        // own for them.
        m_root.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + m_root.path() + "/no-session-bus");
        static int argc = 1;
        static char name[] = "kestrovan";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        // A run under a named locale (CTest sets VSK_TEST_LOCALE beside LC_ALL) shows the windows in
        // it: the application has set the C library's locale from the environment by now.
        if (const char* wanted = getenv("VSK_TEST_LOCALE")) {
            const char* current = setlocale(LC_ALL, nullptr);
            if (!current || std::string(current) != wanted) {
                // The X server is there: a missing locale is a fault of the machine's set-up, not a
                // reason to skip.
                m_why =
                    std::string("the locale ") + wanted + " is not generated (scripts/setup generates it)";
                m_cannotRun = true;
                return false;
            }
        }
        InstallQtTranslations();
        SetUpdateUrlForTests(AppTest::NoUpdateServer);
        return true;
    }

    // The main window as the program shows it, once it is on the screen in its frame and Qt knows
    // where: the test's clicks are computed from Qt's coordinates.
    CKestrovanDlg& showWindow() {
        AppTest::SetOptions(OPTION_NO_START_CHECK);
        m_window = std::make_unique<CKestrovanDlg>();
        m_window->show();
        CKestrovanDlg& window = *m_window;
        EXPECT_TRUE(waitFramed(window)) << "the window did not appear in a frame";
        EXPECT_TRUE(AppTest::WaitForInit(window));
        return window;
    }

    // Saves the screen as <name>.png when VSK_SCREEN_SHOTS names a folder.
    void shoot(const std::string& name) {
        const char* folder = getenv("VSK_SCREEN_SHOTS");
        if (!folder || !*folder) return;
        QCoreApplication::processEvents();
        // Qt paints a change on its next update request, a few milliseconds later: what is shown is
        // painted and sent to the server now, ahead of the request that reads the screen.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible()) top->repaint();
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(shot.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"))) << name;
    }

    AppTest::FreshRoot m_root;
    AppTest::MessageRecorder m_messages;
    Screen m_screen;
    std::string m_why;
    bool m_cannotRun = false;
    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<CKestrovanDlg> m_window;
};

// Waits, letting events flow, until the condition holds (bounded as the start), then checks it.
#define SCREEN_WAIT_TRUE(condition)                                                                      \
    EXPECT_TRUE(                                                                                         \
        ScreenSupport::waitFor([&] { return static_cast<bool>(condition); }, ScreenSupport::StartBound)) \
        << #condition

// Starts the screen of `size` for the test, or skips it when no X server can start; fails it when the
// server is there but the window manager or the run's locale is not.
#define START_SCREEN(size)                    \
    if (!startScreen(size)) {                 \
        if (m_cannotRun) FAIL() << m_why;     \
        GTEST_SKIP() << m_why;                \
    }

// The rectangle of a child widget in the window's client coordinates.
inline QRect inWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

}  // namespace ScreenSupport
