// The main window on a real X server (Xvfb) under a real window manager (openbox), as a user meets it:
// where the window and its frame lie on the screen, whether its widgets overlap or are cut, and what a
// right click with the mouse (a real pointer event, sent with xdotool) does in the tree. Each case is a
// process of its own (CTest label "screen") that starts its own server on a free display, with a window
// manager that keeps a panel's strip of the screen for itself, and ends both when it ends. A case skips
// only where no X server can be started.
//
// With VSK_SCREEN_SHOTS naming a folder, the cases also save what the screen shows there.
#include "appTestSupport.h"

#include <vsk/platform/crypt.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace AppTest;

namespace {

// How long the server, the window manager and the window may take to come up under a sanitizer build
// on a busy machine.
constexpr int StartBound = 60000;
// The strip at the bottom of the screen the window manager keeps for a panel.
constexpr int PanelHeight = 30;
// The tree's width that the layout keeps.
constexpr int TreeWidth = 300;

// ---- Processes --------------------------------------------------------------------------------------

// Starts a program with its arguments; `passFd` stays open in it (-1: none), its output goes to
// `outFd` (-1: to the test's own). The child is ended when the test process dies. 0 when it failed.
pid_t spawn(const std::vector<std::string>& arguments, int passFd = -1, int outFd = -1) {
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

// Ends a child started by spawn and waits for it.
void end(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
}

// Runs a tool to its end; its standard output, or nullopt when it could not run or failed.
std::optional<std::string> run(const std::vector<std::string>& arguments) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn(arguments, -1, fds[1]);
    close(fds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    if (!pid || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

// Polls a condition until it holds or `milliseconds` have passed, letting Qt's events flow when there
// is an application.
bool waitFor(const std::function<bool()>& condition, int milliseconds) {
    if (QCoreApplication::instance()) return QTest::qWaitFor(condition, milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The numbers after "name:" (or "name =") in a tool's output.
std::vector<long> numbersAfter(const std::string& text, const std::string& name) {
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

std::string hex(unsigned long id) {
    std::ostringstream text;
    text << "0x" << std::hex << id;
    return text.str();
}

std::string describe(const QRect& rect) {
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

std::optional<QRect> absoluteGeometry(unsigned long id) {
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

std::optional<OnScreen> onScreen(unsigned long client) {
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
bool click(const QPoint& point, int button) {
    return run({"xdotool", "mousemove", "--sync", std::to_string(point.x()), std::to_string(point.y()),
                "click", std::to_string(button)})
        .has_value();
}

// A key container of the GOST 2012 256 provider with an exchange key, for the user.
bool makeContainer(const std::u16string& name) {
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, reinterpret_cast<const WCHAR*>(name.c_str()), nullptr,
                              PROV_GOST_2012_256, CRYPT_NEWKEYSET | CRYPT_SILENT))
        return false;
    HCRYPTKEY key = 0;
    const bool made = CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key);
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return made;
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
            if (!m_screen.startServer(size, m_why)) return false;
            managed = m_screen.startWindowManager(m_root.path());
            if (!managed) m_screen.stop();
        }
        if (!managed) {
            m_why = "openbox did not come up";
            m_managerFailed = true;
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
        InstallQtTranslations();
        SetUpdateUrlForTests(NoUpdateServer);
        return true;
    }

    // The main window as the program shows it, once it is on the screen in its frame and Qt knows
    // where: the test's clicks are computed from Qt's coordinates.
    CKestrovanDlg& showWindow() {
        SetOptions(OPTION_NO_START_CHECK);
        m_window = std::make_unique<CKestrovanDlg>();
        m_window->show();
        CKestrovanDlg& window = *m_window;
        const bool mapped = waitFor(
            [&] {
                if (!window.windowHandle() || !window.windowHandle()->isExposed()) return false;
                const auto where = onScreen(window.winId());
                return where && where->framed && where->client == window.geometry();
            },
            StartBound);
        EXPECT_TRUE(mapped) << "the window did not appear in a frame";
        EXPECT_TRUE(WaitForInit(window));
        return window;
    }

    // Saves the screen as <name>.png when VSK_SCREEN_SHOTS names a folder.
    void shoot(const std::string& name) {
        const char* folder = getenv("VSK_SCREEN_SHOTS");
        if (!folder || !*folder) return;
        QCoreApplication::processEvents();
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
        EXPECT_TRUE(shot.save(QString::fromStdString(std::string(folder) + "/" + name + ".png"))) << name;
    }

    FreshRoot m_root;
    MessageRecorder m_messages;
    Screen m_screen;
    std::string m_why;
    bool m_managerFailed = false;
    std::unique_ptr<QApplication> m_app;
    std::unique_ptr<CKestrovanDlg> m_window;
};

// Waits, letting events flow, until the condition holds (bounded as the start), then checks it.
#define SCREEN_WAIT_TRUE(condition) \
    EXPECT_TRUE(waitFor([&] { return static_cast<bool>(condition); }, StartBound)) << #condition

#define START_SCREEN(size)                        \
    if (!startScreen(size)) {                     \
        if (m_managerFailed) FAIL() << m_why;     \
        GTEST_SKIP() << "no X server: " << m_why; \
    }

// The rectangle of a child widget in the window's client coordinates.
QRect inWindow(const QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// ---- Placement and layout ---------------------------------------------------------------------------------

// The whole window, its frame included, lies in the work area at every screen size: min(work area,
// 1000 x 600), centred there. Its parts lie inside it without overlapping, nothing of a text is cut,
// and every name of the tree can be read by scrolling it sideways while the tree keeps its width.
class WindowOnScreen : public ScreenTest {
protected:
    void check(const QSize& size);
};

TEST_F(WindowOnScreen, Screen800x600) {
    START_SCREEN(QSize(800, 600));
    check(QSize(800, 600));
}

TEST_F(WindowOnScreen, Screen1000x600) {
    START_SCREEN(QSize(1000, 600));
    check(QSize(1000, 600));
}

TEST_F(WindowOnScreen, Screen1920x1080) {
    START_SCREEN(QSize(1920, 1080));
    check(QSize(1920, 1080));
}

void WindowOnScreen::check(const QSize& size) {
    ASSERT_TRUE(makeContainer(u"screen-user"));
    CKestrovanDlg& window = showWindow();
    const QRect area = m_screen.workArea();
    ASSERT_EQ(area, QRect(0, 0, size.width(), size.height() - PanelHeight));
    const QSize expected(std::min(area.width(), 1000), std::min(area.height(), 600));
    const QPoint centred(area.x() + (area.width() - expected.width()) / 2,
                         area.y() + (area.height() - expected.height()) / 2);

    // As the X server has it, once the window manager has framed and placed the window.
    std::optional<OnScreen> where;
    const bool placed = waitFor(
        [&] {
            where = onScreen(window.winId());
            return where && where->framed && where->frame.size() == expected &&
                   where->frame.topLeft() == centred && where->client == window.geometry();
        },
        StartBound);
    ASSERT_TRUE(where);
    EXPECT_TRUE(placed) << "frame " << describe(where->frame) << ", client " << describe(where->client)
                        << ", work area " << describe(area) << ", expected " << expected.width() << "x"
                        << expected.height() << " at " << centred.x() << "," << centred.y();
    EXPECT_TRUE(area.contains(where->frame)) << describe(where->frame);
    EXPECT_TRUE(where->frame.contains(where->client));
    // The frame is really there: a caption above the client.
    EXPECT_GT(where->client.top(), where->frame.top());

    // The container node with a container selected fills the toolbar the most: its provider label and
    // selector are shown beside the buttons of the selection.
    SelectNode(window, NODE_KEY_CONTAINERS);
    SCREEN_WAIT_TRUE(window.statusText()->text() == Text(u"Ключевых контейнеров: 1 шт."));
    ASSERT_EQ(window.listCount(), 1);
    const QRect row = window.list()->visualItemRect(window.list()->topLevelItem(0));
    ASSERT_TRUE(click(window.list()->viewport()->mapToGlobal(QPoint(row.left() + 20, row.center().y())), 1));
    SCREEN_WAIT_TRUE(window.selectedCount() == 1 && window.isCommandVisible(CMD_PROPERTIES));
    // The button a container with a certificate adds.
    window.showCommand(CMD_CERT_FROM_KEY_CONT, true);
    const auto* toolbar = window.findChild<QToolBar*>(QStringLiteral("id_129"));
    const auto* label = window.findChild<QLabel*>(QStringLiteral("id_65535"));
    const QComboBox* selector = window.providerSelector();
    ASSERT_TRUE(toolbar && label && selector);
    ASSERT_TRUE(label->isVisible() && selector->isVisible());

    // Every part inside the client area; no two of them overlapping.
    const QRect client = window.rect();
    std::vector<std::pair<const char*, QRect>> parts = {{"toolbar", inWindow(toolbar)},
                                                        {"tree", inWindow(window.tree())},
                                                        {"list", inWindow(window.list())},
                                                        {"status text", inWindow(window.statusText())}};
    for (const auto& [name, rect] : parts) {
        EXPECT_TRUE(client.contains(rect))
            << name << " " << describe(rect) << " outside " << describe(client);
    }
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t j = i + 1; j < parts.size(); ++j)
            EXPECT_FALSE(parts[i].second.intersects(parts[j].second))
                << parts[i].first << " " << describe(parts[i].second) << " overlaps " << parts[j].first << " "
                << describe(parts[j].second);
    // The progress bar's place beside the status text.
    const QRect progress = window.progressBar()->geometry();
    EXPECT_TRUE(client.contains(progress)) << describe(progress);
    EXPECT_FALSE(progress.intersects(inWindow(window.statusText())));
    EXPECT_FALSE(progress.intersects(inWindow(window.list())));

    // The toolbar: every button shown in it (none pushed into an overflow menu), none under the provider
    // label or selector, which lie inside the toolbar; their texts are whole.
    const auto buttonsShown = [&] {
        for (QAction* action : toolbar->actions()) {
            const QWidget* button = toolbar->widgetForAction(action);
            if (action->isVisible() && !action->isSeparator() && !(button && button->isVisible()))
                return false;
        }
        return true;
    };
    SCREEN_WAIT_TRUE(buttonsShown());
    for (QAction* action : toolbar->actions()) {
        if (!action->isVisible() || action->isSeparator()) continue;
        const QWidget* button = toolbar->widgetForAction(action);
        ASSERT_TRUE(button) << action->objectName().toStdString();
        const QRect rect = inWindow(button);
        EXPECT_FALSE(rect.intersects(inWindow(label)) || rect.intersects(inWindow(selector)))
            << button->objectName().toStdString() << " " << describe(rect) << " under the provider selector";
    }
    const auto* extension = toolbar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    EXPECT_FALSE(extension && extension->isVisible()) << "toolbar buttons hidden in its overflow menu";
    for (const QWidget* part : {static_cast<const QWidget*>(label), static_cast<const QWidget*>(selector)})
        EXPECT_TRUE(client.contains(inWindow(part)) && inWindow(toolbar).contains(inWindow(part)))
            << part->objectName().toStdString() << " " << describe(inWindow(part));
    EXPECT_FALSE(inWindow(label).intersects(inWindow(selector)));
    EXPECT_GE(label->width(), label->sizeHint().width()) << "provider label cut";
    EXPECT_GE(window.statusText()->width(), window.statusText()->sizeHint().width()) << "status text cut";

    // The tree keeps its width; every name fits its column, which the tree scrolls into view sideways.
    QTreeWidget* tree = window.tree();
    EXPECT_EQ(tree->width(), TreeWidth);
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.decorationSize = tree->iconSize();
    std::function<void(const QModelIndex&)> everyName = [&](const QModelIndex& parent) {
        for (int row = 0; row < tree->model()->rowCount(parent); ++row) {
            const QModelIndex index = tree->model()->index(row, 0, parent);
            const int needed = tree->itemDelegate()->sizeHint(option, index).width();
            EXPECT_GE(tree->visualRect(index).width(), needed)
                << "cut at the tree's width: " << index.data().toString().toStdString();
            everyName(index);
        }
    };
    everyName(QModelIndex());
    const QScrollBar* sideways = tree->horizontalScrollBar();
    EXPECT_GE(sideways->maximum() + tree->viewport()->width(), tree->columnWidth(0));
    if (tree->columnWidth(0) > tree->viewport()->width()) {
        EXPECT_TRUE(sideways->isVisible()) << "no way to scroll the tree sideways";
        EXPECT_TRUE(client.contains(inWindow(sideways)));
    }

    shoot("main-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));

    // The selector's names, cut in a narrow selector, can all be read in its drop-down list, opened by a
    // click; it lies on the screen.
    ASSERT_TRUE(click(selector->mapToGlobal(selector->rect().center()), 1));
    QAbstractItemView* names = selector->view();
    ASSERT_TRUE(waitFor([&] { return names->isVisible(); }, StartBound)) << "the drop-down list did not open";
    QCoreApplication::processEvents();
    for (int row = 0; row < selector->count(); ++row) {
        const QModelIndex index = names->model()->index(row, selector->modelColumn());
        EXPECT_GE(names->visualRect(index).width(), names->itemDelegate()->sizeHint(option, index).width())
            << "cut in the drop-down list: " << selector->itemText(row).toStdString();
    }
    EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(QRect(names->mapToGlobal(QPoint(0, 0)), names->size())));
    shoot("providers-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    ASSERT_TRUE(run({"xdotool", "key", "Escape"}));
    EXPECT_TRUE(waitFor([&] { return !names->isVisible(); }, StartBound));
    EXPECT_TRUE(m_messages.messages().empty());
}

// ---- The right click in the tree ------------------------------------------------------------------------

// The tree's item showing this node.
QTreeWidgetItem* itemOf(CKestrovanDlg& window, NodeId node) {
    for (QTreeWidgetItemIterator it(window.tree()); *it; ++it)
        if (CKestrovanDlg::nodeOf(*it) == node) return *it;
    return nullptr;
}

// A point on the node's name, on the screen.
QPoint pointOn(CKestrovanDlg& window, NodeId node) {
    QTreeWidget* tree = window.tree();
    QTreeWidgetItem* item = itemOf(window, node);
    if (!item) return QPoint();
    tree->scrollToItem(item);
    const QRect rect = tree->visualItemRect(item);
    return tree->viewport()->mapToGlobal(
        QPoint(rect.left() + std::min(40, rect.width() / 2), rect.center().y()));
}

// What the window shows of its selection.
struct Shown {
    NodeId node;
    QTreeWidgetItem* current;
    QString status;
    int columns;
    bool operator==(const Shown&) const = default;
};

Shown shown(CKestrovanDlg& window) {
    return {window.getCurrentNode(), window.tree()->currentItem(), window.statusText()->text(),
            window.list()->columnCount()};
}

// Counts the context-menu requests that reach the tree.
class ContextMenuCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ContextMenu) ++count;
        return false;
    }
};

// A right click with the mouse opens the store menu of the node under the mouse, and the menu's
// commands act on that node; the selected node and the list stay as they were, while the menu is open
// and after it closed, also where the node has no menu. A left click still selects.
TEST_F(ScreenTest, RightClickInTheTreeLeavesTheSelectionAndTheList) {
    START_SCREEN(QSize(1000, 600));
    CKestrovanDlg& window = showWindow();

    // "Личные" selected by a left click.
    ASSERT_TRUE(click(pointOn(window, reinterpret_cast<NodeId>(StoreMY)), 1));
    SCREEN_WAIT_TRUE(window.getCurrentNode() == reinterpret_cast<NodeId>(StoreMY) &&
                     window.statusText()->text() == Text(u"Сертификатов: 0 шт."));
    const Shown before = shown(window);
    ASSERT_EQ(before.current, itemOf(window, reinterpret_cast<NodeId>(StoreMY)));
    ASSERT_EQ(before.columns, 7);

    ContextMenuCounter counter;
    window.tree()->viewport()->installEventFilter(&counter);

    // While the store menu is open: what the window shows then, and which node the menu is for; the
    // menu is then closed with the Esc key.
    std::optional<Shown> whileOpen;
    NodeId menuNode = NODE_ROOT;
    bool escapeSent = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup || popup != window.subMenu(4) || escapeSent) return;
        whileOpen = shown(window);
        menuNode = window.m_contextNode;
        escapeSent = true;
        shoot("tree-menu-1000x600");
        EXPECT_TRUE(run({"xdotool", "key", "Escape"}));
    });
    watch.start(20);

    ASSERT_TRUE(click(pointOn(window, reinterpret_cast<NodeId>(StoreROOT)), 3));
    EXPECT_TRUE(waitFor([&] { return whileOpen && !QApplication::activePopupWidget(); }, StartBound))
        << "no store menu for the right click";
    watch.stop();
    ASSERT_TRUE(whileOpen);
    EXPECT_TRUE(*whileOpen == before) << "the selection or the list changed before the menu opened";
    EXPECT_EQ(menuNode, reinterpret_cast<NodeId>(StoreROOT));
    EXPECT_TRUE(shown(window) == before) << "the selection or the list changed with the menu";

    // A node without a menu: the click changes nothing either.
    const int requests = counter.count;
    ASSERT_TRUE(click(pointOn(window, NODE_KEY_CONTAINERS), 3));
    EXPECT_TRUE(waitFor([&] { return counter.count > requests; }, StartBound));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown(window) == before) << "a right click on the container node selected it";
    EXPECT_TRUE(window.providerSelector()->isHidden());
    EXPECT_FALSE(QApplication::activePopupWidget());
    EXPECT_TRUE(m_messages.messages().empty());
    window.tree()->viewport()->removeEventFilter(&counter);
}

}  // namespace
