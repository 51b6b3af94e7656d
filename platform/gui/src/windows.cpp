// Window handles as widgets: the hand-over to the GUI thread, message boxes, window texts, control
// identifiers, icons and the foreground window.
#include <vsk/platform/gui.h>
#include <vsk/platform/kernel.h>
#include <vsk/platform/placement.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QTextEdit>
#include <QThread>
#include <QTranslator>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vsk::gui {
extern const bool viewersRegistered;
}
// Every program with windows carries the viewers' stand-in modules (their registration lives beside
// the viewers and is linked in through this reference).
[[gnu::used]] static const bool* const keepViewers = &vsk::gui::viewersRegistered;

namespace {

// A null pointer gives a null QString, so SetWindowTextW treats a null text as empty text instead
// of reading through it.
QString toQ(LPCWSTR text) {
    return text ? QString::fromUtf16(text) : QString();
}

// The hook and its lock live in function-local statics built on first use, so the hook can be set
// whichever of the program's static objects are made first.
std::mutex& hookLock() {
    static std::mutex lock;
    return lock;
}
// An empty hook means no hook: MessageBoxW then shows a real box.
MessageBoxHook& messageBoxHook() {
    static MessageBoxHook hook;
    return hook;
}

// The text of a control, or the title of any other window.
QString widgetText(QWidget* w) {
    // Controls are told apart by their Qt class: buttons of every kind share QAbstractButton, and
    // both editors give plain text, so formatting is dropped. Any widget matching none of them,
    // such as a top-level window, yields its title. The widget must be non-null; each caller here
    // checks that first.
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) return plain->toPlainText();
    if (auto* rich = qobject_cast<QTextEdit*>(w)) return rich->toPlainText();
    return w->windowTitle();
}

void setWidgetText(QWidget* w, const QString& text) {
    // Picks the class in the same order as widgetText, so GetWindowTextW reads back from the same
    // place; the editors take the text as plain text, so markup in it stays literal.
    if (auto* label = qobject_cast<QLabel*>(w))
        label->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(text);
    else if (auto* line = qobject_cast<QLineEdit*>(w))
        line->setText(text);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
        plain->setPlainText(text);
    else if (auto* rich = qobject_cast<QTextEdit*>(w))
        rich->setPlainText(text);
    else
        w->setWindowTitle(text);
}

bool isLiveWidget(QWidget* w) {
    // Looks the pointer up in Qt's list of existing widgets instead of touching it, so a handle
    // whose widget was already deleted is reported dead without being dereferenced. Without an
    // application object every handle counts as dead.
    return w && QApplication::instance() && QApplication::allWidgets().contains(w);
}

// One button of a message box: the code returned when it is clicked, its label and the role Qt
// lays it out by.
struct ButtonSpec {
    int id;
    const char16_t* text;
    QMessageBox::ButtonRole role;
};

int runMessageBox(HWND owner, const QString& text, const QString& caption, UINT type) {
    // Only the icon bits choose the icon; an icon value not listed leaves the box without one.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONWARNING:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    // Built once and copied into specs; the order in each case below is the order of the buttons
    // and what the default-button bits count in.
    static const ButtonSpec Ok{IDOK, u"ОК", QMessageBox::AcceptRole};
    static const ButtonSpec Cancel{IDCANCEL, u"Отмена", QMessageBox::RejectRole};
    static const ButtonSpec Abort{IDABORT, u"Прервать", QMessageBox::RejectRole};
    static const ButtonSpec Retry{IDRETRY, u"Повторить", QMessageBox::AcceptRole};
    static const ButtonSpec Ignore{IDIGNORE, u"Пропустить", QMessageBox::AcceptRole};
    static const ButtonSpec Yes{IDYES, u"Да", QMessageBox::YesRole};
    static const ButtonSpec No{IDNO, u"Нет", QMessageBox::NoRole};
    std::vector<ButtonSpec> specs;
    // The answer when the box is closed without a button: Cancel where there is one, as the platform does.
    int closeAnswer = IDCANCEL;
    switch (type & MB_TYPEMASK) {
        case MB_OK:
            specs = {Ok};
            closeAnswer = IDOK;
            break;
        case MB_OKCANCEL:
            specs = {Ok, Cancel};
            break;
        case MB_ABORTRETRYIGNORE:
            specs = {Abort, Retry, Ignore};
            closeAnswer = IDABORT;
            break;
        case MB_YESNOCANCEL:
            specs = {Yes, No, Cancel};
            break;
        case MB_YESNO:
            specs = {Yes, No};
            closeAnswer = IDNO;
            break;
        case MB_RETRYCANCEL:
            specs = {Retry, Cancel};
            break;
    }
    // The owner handle becomes the box's parent widget; a null owner gives a box without a parent.
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, owner);
    // Plain text, so a message containing angle brackets is shown as written and not read as HTML.
    box.setTextFormat(Qt::PlainText);
    // Maps each added button back to its platform code, since QMessageBox reports only which
    // button object was clicked.
    std::map<QAbstractButton*, int> ids;
    std::vector<QPushButton*> buttons;
    for (const ButtonSpec& spec : specs) {
        QPushButton* button = box.addButton(QString::fromUtf16(spec.text), spec.role);
        ids[button] = spec.id;
        buttons.push_back(button);
        // Escape selects Cancel where the box has one, and Qt then reports Cancel as the clicked
        // button.
        if (spec.id == IDCANCEL) box.setEscapeButton(button);
    }
    // MB_DEFBUTTON2 (0x100) gives index 1, the second button; an index past the buttons falls back
    // to the first, so MB_YESNO with MB_DEFBUTTON3 (index 2) makes Yes the default.
    const size_t defaultIndex = (type & MB_DEFMASK) >> 8;
    box.setDefaultButton(buttons[defaultIndex < buttons.size() ? defaultIndex : 0]);
    // Wide enough for the whole caption in the title bar, which the window manager draws in a font of
    // its own (QMessageBox counts a smaller one), as far as the work area allows.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // Falls back to the primary screen when the box reports none; with no screen at all the
        // width is bounded only by titleBarWidth.
        const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
        const QMargins margins = grid->contentsMargins();
        // The spacer sits inside the layout's margins, so they are subtracted to make the whole
        // box about as wide as the title bar.
        int room = titleBarWidth(&box) - margins.left() - margins.right();
        if (screen) room = std::min(room, screen->availableGeometry().width() - 40);
        // A fixed-width spacer spanning a new bottom row sets the box's minimum width without
        // moving the existing cells; with no room nothing is added.
        if (room > 0)
            grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
    }
    CFramedPlacement::Attach(box);
    box.exec();
    // A clicked button that is null or otherwise not in ids gives closeAnswer.
    auto found = ids.find(box.clickedButton());
    return found != ids.end() ? found->second : closeAnswer;
}

// The lock guards the icon cache even though LoadIconW fills it from the GUI thread.
std::mutex& iconLock() {
    static std::mutex lock;
    return lock;
}
// One QIcon per resource path, created on first request and never removed by this file; map nodes
// do not move, so the address handed out as HICON stays valid while the cache exists.
std::map<QString, std::unique_ptr<QIcon>>& iconCache() {
    static std::map<QString, std::unique_ptr<QIcon>> cache;
    return cache;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's annotation entry points: a release on an address followed by an acquire on the
// same address tells it the two sides are ordered, and the ignore pair hides the accesses between
// begin and end.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
void HandoffRelease(void* address) {
    __tsan_release(address);
}
void HandoffAcquire(void* address) {
    __tsan_acquire(address);
}
void HandoffIgnoreBegin() {
    __tsan_ignore_thread_begin();
}
void HandoffIgnoreEnd() {
    __tsan_ignore_thread_end();
}
#else
// Without the sanitizer the hooks are empty, so their calls cost nothing.
void HandoffRelease(void*) {}
void HandoffAcquire(void*) {}
void HandoffIgnoreBegin() {}
void HandoffIgnoreEnd() {}
#endif

}  // namespace

// ---- Running calls on the GUI thread ---------------------------------------------------------------------

bool IsGuiThread() {
    // With no application object every thread counts as the GUI thread, so calls run directly on
    // the caller before the application exists or after it has gone.
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// On the GUI thread the call runs at once; from any other thread the caller blocks until the GUI
// thread's event loop has run it, so that loop must be running, and the references the lambda
// captures stay valid for the whole call.
void RunOnGuiThread(const std::function<void()>& call) {
    if (IsGuiThread()) {
        call();
        return;
    }
    // The caller's last error travels with the call and back, so the stand-ins behave as if they ran
    // on the calling thread.
    DWORD lastError = GetLastError();
    // An exception thrown by the call is caught on the GUI thread and rethrown on the caller after
    // the wait, so it never unwinds through Qt's event loop.
    std::exception_ptr failure;
    // Qt's blocking queued call orders the call after everything the caller did before it and the
    // caller's return after the call; ThreadSanitizer does not see that ordering inside a Qt built
    // without it, so it is told, and not shown Qt's own handling of the call's parts.
    HandoffRelease(&failure);
    HandoffIgnoreBegin();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            HandoffAcquire(&failure);
            // The GUI thread's own last error is saved and put back, while the caller's value is
            // installed before the call and collected after it: if the call sets 5, the caller
            // sees 5 and the GUI thread keeps what it had.
            const DWORD guiError = GetLastError();
            SetLastError(lastError);
            try {
                call();
            } catch (...) {
                failure = std::current_exception();
            }
            lastError = GetLastError();
            SetLastError(guiError);
            HandoffRelease(&failure);
        },
        Qt::BlockingQueuedConnection);
    HandoffIgnoreEnd();
    // Pairs with the release at the end of the call, so the caller's reads of lastError and
    // failure are ordered after the GUI thread's writes.
    HandoffAcquire(&failure);
    SetLastError(lastError);
    // The last error is restored before the rethrow, so a caller that catches still sees the error
    // the call left.
    if (failure) std::rethrow_exception(failure);
}

bool PostToGuiThread(std::function<void()> call) {
    // Without an application there is no queue; false tells the caller the call will not run.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // As in RunOnGuiThread: Qt's queue orders the call after everything done before it was queued.
    auto order = std::make_shared<char>();
    HandoffRelease(order.get());
    HandoffIgnoreBegin();
    // Unlike RunOnGuiThread, this queues even when called on the GUI thread, so the call runs
    // later from the event loop, and no exception it throws is caught here.
    const bool queued = QMetaObject::invokeMethod(
        app,
        [order, call = std::move(call)] {
            HandoffAcquire(order.get());
            call();
        },
        Qt::QueuedConnection);
    HandoffIgnoreEnd();
    // True means only that the call was queued; nothing reports when it ran.
    return queued;
}

// ---- Message boxes -------------------------------------------------------------------------------------

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    // Type values above MB_RETRYCANCEL are refused before any hop to the GUI thread; icon and
    // default-button bits take no part in this check.
    if ((type & MB_TYPEMASK) > MB_RETRYCANCEL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A null text becomes empty and a null caption a fixed default title, both copied as UTF-16
    // strings for the hook and the box.
    const std::u16string textCopy = text ? text : u"";
    const std::u16string captionCopy = caption ? caption : u"Ошибка";
    return CallOnGuiThread([&]() -> int {
        // The hook is copied under the lock and called after it is released, so a hook may itself
        // call SetMessageBoxHook without blocking on hookLock; it gets the caption before the
        // text, and its result is the answer.
        MessageBoxHook hook;
        {
            std::lock_guard guard(hookLock());
            hook = messageBoxHook();
        }
        if (hook) return hook(captionCopy, textCopy, type, owner);
        // A program without a window system (no QApplication) cannot show a box.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return 0;
        }
        return runMessageBox(owner, QString::fromStdU16String(textCopy),
                             QString::fromStdU16String(captionCopy), type);
    });
}

// Replaces any earlier hook; an empty hook brings back the real message box.
void SetMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard guard(hookLock());
    messageBoxHook() = std::move(hook);
}

// ---- Window texts, controls and icons
// ------------------------------------------------------------------------

int GetWindowTextLengthW(HWND window) {
    // Counts UTF-16 code units, the units GetWindowTextW copies, so this length plus one is the
    // buffer size that receives the whole text.
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return CallOnGuiThread([&] { return static_cast<int>(widgetText(window).size()); });
}

int GetWindowTextW(HWND window, LPWSTR buffer, int size) {
    // For a null handle the buffer still gets an empty string when it has room.
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    // No buffer or no room returns 0 without touching the last error.
    if (!buffer || size <= 0) return 0;
    const QString text = CallOnGuiThread([&] { return widgetText(window); });
    // Truncates to leave room for the terminator: 10 characters into size 5 copy 4 and return 4.
    const int n = std::min(static_cast<int>(text.size()), size - 1);
    std::memcpy(buffer, text.utf16(), static_cast<size_t>(n) * sizeof(WCHAR));
    buffer[n] = 0;
    return n;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Converted on the calling thread; a null text clears the control's text or the window's
    // title.
    const QString value = toQ(text);
    RunOnGuiThread([&] { setWidgetText(window, value); });
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    if (!dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND found = CallOnGuiThread([&]() -> HWND {
        // findChildren searches all descendants, not only direct children, and the first match in
        // its order wins. The isValid test keeps a control that never got an identifier from
        // matching id 0, since an unset property converts to 0.
        for (QWidget* child : dialog->findChildren<QWidget*>())
            if (child->property("dlgId").isValid() && child->property("dlgId").toInt() == id) return child;
        return nullptr;
    });
    // Only a miss sets the last error; a hit leaves it as it was.
    if (!found) SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return found;
}

int GetDlgCtrlID(HWND control) {
    if (!control) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A control with no identifier yields 0, the same as a null handle.
    return CallOnGuiThread([&] { return control->property("dlgId").toInt(); });
}

void SetDlgCtrlID(HWND control, int id) {
    // A null control is ignored without setting an error.
    if (control) RunOnGuiThread([&] { control->setProperty("dlgId", id); });
}

BOOL ShowWindow(HWND window, int command) {
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return CallOnGuiThread([&]() -> BOOL {
        // The result is whether the window was visible before, not whether the command worked.
        const BOOL wasVisible = window->isVisible();
        if (command == SW_HIDE) {
            window->hide();
        } else {
            // Restore and show-normal first clear the minimised and maximised states; every
            // command other than SW_HIDE then only shows the window.
            if (command == SW_RESTORE || command == SW_SHOWNORMAL)
                window->setWindowState(window->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
            window->show();
        }
        return wasVisible;
    });
}

BOOL IsWindow(HWND window) {
    // Null and already deleted handles both give FALSE; the check runs on the GUI thread, where
    // widgets are created and deleted.
    return CallOnGuiThread([&]() -> BOOL { return isLiveWidget(window); });
}

BOOL IsWindowVisible(HWND window) {
    // isLiveWidget goes first, so a dangling handle is never dereferenced.
    return CallOnGuiThread([&]() -> BOOL { return isLiveWidget(window) && window->isVisible(); });
}

BOOL DestroyWindow(HWND window) {
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Hidden at once but deleted only when the GUI event loop handles the deferred deletion, so
    // until then IsWindow still reports the handle as live.
    RunOnGuiThread([&] {
        window->hide();
        window->deleteLater();
    });
    return TRUE;
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    // Values up to 0xFFFF are integer resource identifiers, not string pointers: 101 looks for
    // ":/vsk/icons/101.png", the name "app" for ":/vsk/icons/app.png". The module handle is
    // ignored.
    const uintptr_t value = reinterpret_cast<uintptr_t>(name);
    const QString key = value <= 0xFFFF ? QString::number(static_cast<unsigned>(value)) : toQ(name);
    const QString base = QStringLiteral(":/vsk/icons/") + key;
    const QString path = base + QStringLiteral(".png");
    // Existence is checked on the calling thread, so a missing icon fails without a hop to the GUI
    // thread.
    if (!QFile::exists(path)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return CallOnGuiThread([&] {
        std::lock_guard guard(iconLock());
        // operator[] inserts an empty slot for a new path, which is filled only once, so repeated
        // loads of one icon return the same handle.
        std::unique_ptr<QIcon>& icon = iconCache()[path];
        if (!icon) {
            icon = std::make_unique<QIcon>(path);
            // The pictures drawn for the small sizes, "<name>-16.png" and "<name>-20.png", when there
            // are such: sharper than the large picture scaled down.
            for (const QString& size : {QStringLiteral("-16.png"), QStringLiteral("-20.png")})
                if (QFile::exists(base + size)) icon->addFile(base + size);
        }
        // The handle is the cached QIcon's address; SetWindowIcon turns it back into that QIcon.
        return reinterpret_cast<HICON>(icon.get());
    });
}

void SetWindowIcon(HWND window, HICON icon) {
    if (!window) return;
    // A null icon clears the window's icon; any other handle is read as a QIcon, so it must come
    // from LoadIconW.
    RunOnGuiThread([&] { window->setWindowIcon(icon ? *reinterpret_cast<QIcon*>(icon) : QIcon()); });
}

// ---- Foreground window and focus
// --------------------------------------------------------------------------------

HWND GetForegroundWindow() {
    // Only this application's windows count; with none active the result is null.
    return CallOnGuiThread([] { return QApplication::activeWindow(); });
}

BOOL SetForegroundWindow(HWND window) {
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return CallOnGuiThread([&]() -> BOOL {
        // The top-level window holding the given widget is brought forward, so a control's handle
        // brings up its dialog.
        QWidget* top = window->window();
        if (top->windowState() & Qt::WindowMinimized)
            top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
        top->show();
        top->raise();
        top->activateWindow();
        // Activation reaches the application as a window-system event.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        // FALSE when the window manager did not hand activation to the window.
        return QApplication::activeWindow() == top;
    });
}

HWND SetFocus(HWND window) {
    // Returns the widget that had focus before; a null window only reports it and changes nothing.
    return CallOnGuiThread([&]() -> HWND {
        QWidget* previous = QApplication::focusWidget();
        if (window) window->setFocus(Qt::OtherFocusReason);
        return previous;
    });
}

namespace {

// Texts that Qt's Russian translation lacks: the file dialog's type column (Qt 6.4 has no entries
// for this context).
class MissingQtTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    // A QTranslator counts as empty when no file was loaded; this one has no file but has texts,
    // so it claims not to be empty.
    bool isEmpty() const override { return false; }
    // An empty string for anything not listed means no translation, so another translator or the
    // source text applies. Installed after qtbase, it is asked first, since Qt searches
    // translators in reverse order of installation.
    QString translate(const char* context, const char* source, const char* disambiguation,
                      int n) const override {
        (void)disambiguation;
        (void)n;
        if (!context || !source || std::strcmp(context, "QAbstractFileIconProvider") != 0) return {};
        // Matched by exact source text, so "%1 File" keeps its placeholder in the translation for
        // Qt to fill.
        static const std::pair<const char*, const char16_t*> Texts[] = {
            {"Drive", u"Диск"},      {"Folder", u"Папка"},        {"Shortcut", u"Ярлык"},
            {"Alias", u"Псевдоним"}, {"Unknown", u"Неизвестный"}, {"%1 File", u"Файл %1"},
        };
        for (const auto& [english, russian] : Texts)
            if (std::strcmp(source, english) == 0) return QString::fromUtf16(russian);
        return {};
    }
};

}  // namespace

bool InstallQtTranslations() {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    // Once per application object: the translator is its child and goes with it.
    if (app->findChild<QTranslator*>(QStringLiteral("vskQtTranslations"))) return true;
    auto translator = std::make_unique<QTranslator>(app);
    translator->setObjectName(QStringLiteral("vskQtTranslations"));
    // Looks for Qt's own Russian catalogue in Qt's translations folder. When none is found the
    // unique_ptr deletes the translator, so no named child is left behind, the extra texts and the
    // default locale are not installed, and a later call may try again.
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // Once installed, the translator is owned by the application as its parent.
    QCoreApplication::installTranslator(translator.release());
    auto missing = std::make_unique<MissingQtTexts>(app);
    QCoreApplication::installTranslator(missing.release());
    // Dates and numbers that Qt's widgets format themselves (the file dialog's dates) in Russian too.
    // Only Qt's formatting: the C library's locale stays untouched.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    return true;
}
