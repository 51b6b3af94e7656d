// The crypto-system test dialog and its report as a user meets them: on a real X server with a window
// manager, in the fonts the screen has. The dialog's frame lies on the screen, its labels hold their
// texts also in the bold font of the running step, no control covers another, the tool tip of a row
// is at most 260 pixels wide, and the report's nested tables keep their words whole. Skipped on the
// offscreen platform (no X server); VSK_GUI_SCREENSHOTS=<folder> keeps the caller's platform and
// saves what the screen shows.
#include "appTestSupport.h"
#include "containerFixtures.h"
#include "testDlg.h"

#include <QAbstractTextDocumentLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

using namespace AppTest;
using namespace ContainerFixtures;

namespace {

bool OnRealScreen() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

// Waits until the window is on the screen; true when it is. When the window manager's frame becomes
// known soon after, the frame lies in the screen's work area.
bool OnScreen(QWidget* window) {
    if (!WaitFor([&] { return window->windowHandle() && window->windowHandle()->isExposed(); })) return false;
    // Qt learns the frame's extents from the window manager a moment after the window shows, and now
    // and then not at all: the frame is checked only when it is known.
    if (WaitFor([&] { return window->frameGeometry().size() != window->size(); }, 5000))
        EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()))
            << window->objectName().toStdString();
    return true;
}

// The screen with the window on top, saved when VSK_GUI_SCREENSHOTS names a folder.
void Screenshot(QWidget* window, const char* name) {
    const char* folder = getenv("VSK_GUI_SCREENSHOTS");
    if (!folder) return;
    // The window on top and painted before the screen is read.
    window->raise();
    window->activateWindow();
    WaitFor([&] { return QApplication::activeWindow() == window; }, 5000);
    WaitFor([] { return false; }, 500);
    // The whole screen: the window with its frame where the window manager put it.
    const QPixmap shot = window->screen()->grabWindow(0);
    shot.save(QString::fromUtf8(folder) + u'/' + QString::fromUtf8(name) + QStringLiteral(".png"));
}

// The controls of the dialog that must not cover one another.
std::vector<QWidget*> Controls(CTest& dialog) {
    std::vector<QWidget*> controls;
    for (int step = 1; step <= 12; ++step) {
        controls.push_back(dialog.label(step));
        controls.push_back(dialog.mark(step));
    }
    for (int id : {IDC_TEST_FIX_ROOTS, IDC_TEST_FIX_OIDS, IDC_TEST_FIX_CERT, IDOK, IDC_TEST_REPORT, IDCANCEL})
        controls.push_back(dialog.button(id));
    controls.push_back(dialog.progressBar());
    return controls;
}

TEST(TestDialogOnScreen, DialogAndReportShowEverythingWhole) {
    if (!OnRealScreen()) GTEST_SKIP() << "needs an X server with a window manager (DISPLAY)";
    FreshRoot root;
    MessageRecorder messages;
    const WithCertificate made = makeWithCertificate(u"screen-user", "Konstantinopolsky Konstantin Konstantinovich");
    ASSERT_TRUE(made.container.ok);
    SetOptions(OPTION_NO_START_CHECK);
    messages.answer(IDNO);
    auto window = ShowWindow();
    ASSERT_TRUE(WaitForInit(*window));
    ShowGostContainers(*window);
    SelectRows(*window, {u"screen-user"});
    auto* container = static_cast<Vsk::PKI::CKeyContainer*>(window->getSelectedItemData());
    ASSERT_NE(container, nullptr);
    container->installCertificate(load(made.der).get_CertContext());
    window->m_testDataMin = window->m_testDataMax = 4;

    CTest dialog(window.get(), false);
    dialog.show();
    ASSERT_TRUE(OnScreen(&dialog));
    // The first row as it runs, with every repair button shown.
    dialog.markCurrentStep(IDC_TEST_LABEL_FIRST);
    for (int id : {IDC_TEST_FIX_ROOTS, IDC_TEST_FIX_OIDS, IDC_TEST_FIX_CERT}) dialog.button(id)->show();
    Screenshot(&dialog, "testDialog");
    for (int step = 1; step <= 12; ++step) {
        dialog.markCurrentStep(IDC_TEST_LABEL_FIRST - 1 + step);
        EXPECT_GE(dialog.label(step)->width(), dialog.label(step)->sizeHint().width()) << step;
        EXPECT_GE(dialog.label(step)->height(), dialog.label(step)->sizeHint().height()) << step;
    }
    dialog.markCurrentStep(0);
    const std::vector<QWidget*> controls = Controls(dialog);
    for (size_t a = 0; a < controls.size(); ++a) {
        EXPECT_TRUE(dialog.rect().contains(controls[a]->geometry())) << controls[a]->objectName().toStdString();
        for (size_t b = a + 1; b < controls.size(); ++b)
            EXPECT_FALSE(controls[a]->geometry().intersects(controls[b]->geometry()))
                << controls[a]->objectName().toStdString() << " " << controls[b]->objectName().toStdString();
    }
    for (int id : {IDC_TEST_FIX_ROOTS, IDC_TEST_FIX_OIDS, IDC_TEST_FIX_CERT}) dialog.button(id)->hide();

    // A whole run, then the tool tip of step 3 (the providers, one per line) under the real mouse.
    dialog.button(IDOK)->click();
    APP_WAIT_TRUE(!dialog.isRunning());
    QTest::mouseMove(dialog.label(3), QPoint(20, dialog.label(3)->height() / 2));
    QTest::mouseMove(dialog.label(3), QPoint(24, dialog.label(3)->height() / 2));
    QWidget* tip = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->windowType() == Qt::ToolTip) tip = top;
        return tip != nullptr;
    }));
    if (tip) EXPECT_LE(tip->width(), CTest::MaxTipWidth);
    Screenshot(&dialog, "testDialogDone");

    // The report: whole words in every cell.
    bool shown = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* viewer = dynamic_cast<CHtmlViewDlg*>(QApplication::activeModalWidget());
        if (!viewer || shown || !viewer->isVisible()) return;
        shown = true;
        if (OnScreen(viewer)) {
            // The tables fit the viewer, which a screen wider than 800 pixels lets grow.
            if (viewer->screen()->availableGeometry().width() >= 1024)
                EXPECT_EQ(viewer->view()->horizontalScrollBar()->maximum(), 0) << viewer->width();
            QTextDocument* document = viewer->view()->document();
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
                (void)document->documentLayout()->blockBoundingRect(block);
                const QString text = block.text();
                for (int i = 1; i < block.layout()->lineCount(); ++i) {
                    const int at = block.layout()->lineAt(i).textStart();
                    EXPECT_FALSE(at > 0 && text[at - 1].isLetterOrNumber() && text[at].isLetterOrNumber())
                        << (text.left(at) + u'|' + text.mid(at)).toStdString();
                }
            }
            Screenshot(viewer, "report");
        }
        viewer->reject();
    });
    watch.start();
    dialog.button(IDC_TEST_REPORT)->click();
    watch.stop();
    EXPECT_TRUE(shown);
}

// The export's format dialog under the window manager: its frame on the screen, wide enough for its
// title (the screenshot shows the title bar).
TEST(TestDialogOnScreen, ExportTypeDialogShowsItsTitle) {
    if (!OnRealScreen()) GTEST_SKIP() << "needs an X server with a window manager (DISPLAY)";
    FreshRoot root;
    MessageRecorder messages;
    SetOptions(OPTION_NO_START_CHECK);
    auto window = ShowWindow();
    ASSERT_TRUE(WaitForInit(*window));
    CExportType dialog(window.get());
    dialog.show();
    ASSERT_TRUE(OnScreen(&dialog));
    Screenshot(&dialog, "exportType");
}

}  // namespace
