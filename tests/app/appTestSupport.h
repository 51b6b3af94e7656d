// What the window tests share: one QApplication on the offscreen platform for the process, a fresh
// root per test (registry hives, stores, key containers), the message-box recorder with scripted
// answers, and the main window made and shown as the program makes it.
#pragma once

#include "kestrovanDlg.h"
#include "testSupport.h"

#include <vsk/platform/gui.h>
#include <vsk/platform/registry.h>
#include <vsk/platform/registryTesting.h>
#include <vsk/platform/wait.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Wait, letting events flow, until a condition holds, then check it with GoogleTest. The wait ends as
// soon as the condition holds; its bound (AppTest::EventWait) is only there for a run that never gets
// there. (QtTest's QTRY_ macros report to QtTest's own runner, which GoogleTest does not see.)
#define APP_WAIT_TRUE(condition) \
    EXPECT_TRUE(AppTest::WaitFor([&] { return static_cast<bool>(condition); })) << #condition
#define APP_WAIT_EQ(actual, expected)                             \
    do {                                                          \
        AppTest::WaitFor([&] { return (actual) == (expected); }); \
        EXPECT_EQ(actual, expected);                              \
    } while (0)

namespace AppTest {

// The download address of the window tests that do not test the update.
inline const WCHAR NoUpdateServer[] = u"https://127.0.0.1:1/download/kestrovan";

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "kestrovan";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
        InstallQtTranslations();
        // Every window starts the update check: it asks a port where nothing listens, never the
        // authority's server. The update tests point it at their own server.
        SetUpdateUrlForTests(NoUpdateServer);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QApplication> m_app;
};

// How long a window test waits for an event at most: long enough for a sanitizer build on a busy
// two-core machine; a wait that succeeds returns as soon as the event happens.
constexpr int EventWait = 120000;

// Waits, letting events flow, until `condition` holds or `milliseconds` have passed. A modal dialog
// still open when the time is up (a prompt nobody answers) is closed, so that a wait that started
// inside its event loop returns too, and the failing test ends instead of hanging.
template <class Condition>
bool WaitFor(Condition condition, int milliseconds = EventWait) {
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        expired = true;
        // Each pass closes the innermost open menu or modal dialog; a timer inside that loop comes
        // again.
        deadline.start(50);
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        } else if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }
    });
    deadline.start(milliseconds);
    // Conditions that other threads change without an event are looked at again every few
    // milliseconds.
    QTimer poll;
    poll.start(5);
    while (!condition()) {
        if (expired) return static_cast<bool>(condition());
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A fresh root for one test (testSupport.h) whose registry hives are opened from it: the hives stay
// open for the whole process otherwise, so option bits and settings would pass from test to test.
class FreshRoot : public VskTest::TestRoot {
public:
    FreshRoot() { RegistryResetForTests(); }
    ~FreshRoot() { RegistryResetForTests(); }
};

// One message box as the window asked for it.
struct Message {
    std::u16string caption;
    std::u16string text;
    UINT type;
};

// Records every message box while it lives and answers from a script (IDOK, or IDYES for a question
// box, when the script is empty). Message boxes are shown on the GUI thread, also those of workers.
class MessageRecorder {
public:
    MessageRecorder() {
        SetMessageBoxHook([this](const std::u16string& caption, const std::u16string& text, UINT type, HWND) {
            std::lock_guard guard(m_mutex);
            m_messages.push_back({caption, text, type});
            if (!m_answers.empty()) {
                const int answer = m_answers.front();
                m_answers.pop_front();
                return answer;
            }
            const UINT buttons = type & MB_TYPEMASK;
            return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDYES : IDOK;
        });
    }
    ~MessageRecorder() { SetMessageBoxHook({}); }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    void answer(int button) {
        std::lock_guard guard(m_mutex);
        m_answers.push_back(button);
    }
    std::vector<Message> messages() const {
        std::lock_guard guard(m_mutex);
        return m_messages;
    }
    size_t count() const {
        std::lock_guard guard(m_mutex);
        return m_messages.size();
    }
    void clear() {
        std::lock_guard guard(m_mutex);
        m_messages.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::deque<int> m_answers;
};

// Writes the application's option bits ("flags") for the next window.
inline void SetOptions(DWORD options) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, AppRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    ASSERT_EQ(
        RegSetValueExW(key, u"flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&options), sizeof options),
        0);
    RegCloseKey(key);
}

// The main window, shown; its destructor stops the workers as closing the window does.
inline std::unique_ptr<CKestrovanDlg> ShowWindow() {
    auto window = std::make_unique<CKestrovanDlg>();
    window->show();
    // Qt remembers the modifiers of the last key event: a Ctrl+key of an earlier test would still
    // count as held. A bare release clears them.
    QTest::keyRelease(window.get(), Qt::Key_Control, Qt::NoModifier);
    QCoreApplication::processEvents();
    return window;
}

// Waits (letting events flow) until the initialisation thread has ended.
inline bool WaitForInit(CKestrovanDlg& window, int milliseconds = EventWait) {
    return WaitFor(
        [&] {
            if (!window.m_initThread) return true;
            return WaitForSingleObject(window.m_initThread, 0) == WAIT_OBJECT_0;
        },
        milliseconds);
}

// Selects a tree node by its identifier.
inline void SelectNode(CKestrovanDlg& window, NodeId node) {
    QTreeWidget* tree = window.tree();
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (CKestrovanDlg::nodeOf(*it) == node) {
            tree->setCurrentItem(*it);
            return;
        }
    }
    ADD_FAILURE() << "no tree node " << node;
}

inline QString Text(const char16_t* text) {
    return QString::fromUtf16(text);
}

}  // namespace AppTest
