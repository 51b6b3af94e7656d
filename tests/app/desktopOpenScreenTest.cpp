// The built program, started as a user starts it on a real X server under a window manager, hands files
// and folders to the desktop: the settings dialog's "Открыть" opens the log folder and F1 the user
// manual, each through the desktop's xdg-open. Nothing in the test gives the program a handler: an
// xdg-open of the test's own, first on the program's PATH, records what it was given, and the program is
// driven with real clicks and keys (xdotool).
//
// Where the program's buttons lie is taken from a twin of its windows in the test's own process, built
// on the same screen with the same style, fonts and contents; the clicks go to the program's windows.
#include "screenSupport.h"
#include "settingsDlg.h"

#include <QFileInfo>
#include <QPushButton>
#include <QToolBar>
#include <QUrl>

#include <sys/stat.h>

#include <filesystem>

using namespace AppTest;
using namespace ScreenSupport;

namespace {

// Every line the recording xdg-open has written so far.
std::vector<std::string> recordedLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The shown top-level window of the process with this exact title: with `wait`, once it is mapped.
// 0 when there is none.
unsigned long windowOf(pid_t pid, const QString& title, bool wait) {
    std::vector<std::string> search{"xdotool", "search"};
    if (wait) search.push_back("--sync");
    // The title goes to the tool in UTF-8, the X server's encoding of window names.
    for (const std::string& argument :
         {std::string("--all"), std::string("--onlyvisible"), std::string("--pid"), std::to_string(pid),
          std::string("--name"), (QStringLiteral("^") + title + QStringLiteral("$")).toStdString()})
        search.push_back(argument);
    const auto found = run(search);
    return found ? std::strtoul(found->c_str(), nullptr, 10) : 0;
}

// Waits until the window lies framed on the screen; where its client area is then.
std::optional<QRect> framedClient(unsigned long id) {
    std::optional<OnScreen> where;
    if (!waitFor(
            [&] {
                where = onScreen(id);
                return where && where->framed;
            },
            StartBound))
        return std::nullopt;
    return where->client;
}

class DesktopOpen : public ScreenTest {};

TEST_F(DesktopOpen, TheProgramHandsTheLogFolderAndTheManualToXdgOpen) {
    START_SCREEN(QSize(1024, 768));

    // The twin: where the settings button lies in the main window, and "Открыть" in the dialog.
    QPoint settingsAt;
    QPoint openAt;
    {
        CKestrovanDlg& twin = showWindow();
        QAction* settings = twin.findChild<QAction*>(QStringLiteral("cmd_%1").arg(CMD_SETS));
        ASSERT_TRUE(settings);
        QWidget* settingsButton = twin.findChild<QToolBar*>()->widgetForAction(settings);
        ASSERT_TRUE(settingsButton);
        settingsAt = inWindow(settingsButton).center();
        CSetsDlg dialog(&twin);
        dialog.OnInitDialog();
        dialog.show();
        ASSERT_TRUE(waitFramed(dialog));
        auto* open = dialog.findChild<QPushButton*>(QStringLiteral("id_%1").arg(IDC_SETS_OPEN_LOG_FOLDER));
        ASSERT_TRUE(open);
        openAt = inWindow(open).center();
    }
    m_window.reset();

    // The desktop's opener: records each argument it is given, nothing else.
    const std::string bin = m_root / "bin";
    const std::string record = m_root / "xdg-open.txt";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record << "'\n";
    chmod((bin + "/xdg-open").c_str(), 0755);
    m_root.set("PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    m_root.unset("KESTROVAN_TEST_ROOT");

    pid_t program = spawn({KESTROVAN_EXE});
    ASSERT_NE(program, 0);
    struct Ender {
        pid_t& pid;
        ~Ender() { end(pid); }
    } ender{program};

    const unsigned long main = windowOf(program, QStringLiteral(u"Кестрован"), true);
    ASSERT_NE(main, 0u) << "the program's window did not appear";
    const auto mainClient = framedClient(main);
    ASSERT_TRUE(mainClient);

    // The settings button; then "Открыть" in the dialog it opens.
    ASSERT_TRUE(click(mainClient->topLeft() + settingsAt, 1));
    const unsigned long settings = windowOf(program, QStringLiteral(u"Настройки"), true);
    ASSERT_NE(settings, 0u) << "the settings dialog did not open";
    const auto settingsClient = framedClient(settings);
    ASSERT_TRUE(settingsClient);
    ASSERT_TRUE(click(settingsClient->topLeft() + openAt, 1));
    const bool folderOpened = waitFor([&] { return recordedLines(record).size() >= 1; }, StartBound);
    shoot("desktop-open-folder");
    ASSERT_TRUE(folderOpened) << "the log folder reached no xdg-open";
    const QString folder = QUrl(QString::fromStdString(recordedLines(record)[0])).toLocalFile();
    EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    // The program's own log folder, in the fresh root it was started in.
    EXPECT_EQ(folder.toStdString().rfind(m_root.path() + "/", 0), 0u) << folder.toStdString();

    // Esc closes the dialog; F1 in the main window opens the manual.
    ASSERT_TRUE(run({"xdotool", "windowactivate", "--sync", std::to_string(settings), "key", "Escape"}));
    ASSERT_TRUE(
        waitFor([&] { return windowOf(program, QStringLiteral(u"Настройки"), false) == 0; }, StartBound));
    ASSERT_TRUE(run({"xdotool", "windowactivate", "--sync", std::to_string(main), "key", "F1"}));
    const bool manualOpened = waitFor([&] { return recordedLines(record).size() >= 2; }, StartBound);
    shoot("desktop-open-manual");
    ASSERT_TRUE(manualOpened) << "F1 reached no xdg-open";
    const QString manual = QUrl(QString::fromStdString(recordedLines(record)[1])).toLocalFile();
    EXPECT_EQ(QFileInfo(manual).fileName(), QStringLiteral("voskel_km.htm"));
    QFile written(manual);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << manual.toStdString();
    EXPECT_TRUE(written.readAll().startsWith("<!DOCTYPE html>"));
    EXPECT_EQ(recordedLines(record).size(), 2u);
}

}  // namespace
