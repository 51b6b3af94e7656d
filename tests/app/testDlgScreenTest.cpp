// The crypto-system test dialog and its report as a user meets them: on a real X server under a window
// manager (screenSupport.h), in the fonts the screen has. The dialog's frame lies in the work area, its
// labels hold their texts also in the bold font of the running step, no control covers another, the
// tool tip of a row under the real pointer is at most 260 pixels wide, and the report's nested tables
// keep their words whole. Also the export's format dialog in its frame.
#include "containerFixtures.h"
#include "screenSupport.h"
#include "testDlg.h"

#include <QAbstractTextDocumentLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>

// The screen's size in the names and messages of the tests.
inline void PrintTo(const QSize& size, std::ostream* out) {
    *out << size.width() << "x" << size.height();
}

using namespace AppTest;
using namespace ContainerFixtures;
using namespace ScreenSupport;

namespace {

// A screen the report viewer (800 x 600 and wider for wide tables) fits on with its frame, and the
// smallest the program is made for, where the viewer's frame must be cut to the work area.
const QSize LargeScreen(1920, 1080);
const QSize SmallScreen(1000, 600);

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

class TestDialogOnScreen : public ScreenTest {
protected:
    // The dialog shown in its frame, which lies in the work area once the window manager has framed
    // it and the dialog has counted the frame.
    void expectFramedInWorkArea(QWidget& dialog) {
        const QRect area = m_screen.workArea();
        std::optional<OnScreen> where;
        const bool inside = waitFor(
            [&] {
                where = waitFramed(dialog);
                return where && area.contains(where->frame);
            },
            StartBound);
        ASSERT_TRUE(where) << dialog.objectName().toStdString() << " did not appear in a frame";
        EXPECT_TRUE(inside) << dialog.objectName().toStdString() << " frame " << describe(where->frame)
                            << ", work area " << describe(area);
    }
};

class TestDialogOnScreens : public TestDialogOnScreen, public ::testing::WithParamInterface<QSize> {
protected:
    // The screenshot's name, marked with the screen's size on the small screen.
    std::string shotName(const std::string& name) const {
        return GetParam() == LargeScreen ? name
                                         : name + "-" + std::to_string(GetParam().width()) + "x" +
                                               std::to_string(GetParam().height());
    }
};

TEST_P(TestDialogOnScreens, DialogAndReportShowEverythingWhole) {
    START_SCREEN(GetParam());
    const WithCertificate made =
        makeWithCertificate(u"screen-user", "Konstantinopolsky Konstantin Konstantinovich");
    ASSERT_TRUE(made.container.ok);
    m_messages.answer(IDNO);
    CKestrovanDlg& window = showWindow();
    ShowGostContainers(window);
    SelectRows(window, {u"screen-user"});
    auto* container = static_cast<Vsk::PKI::CKeyContainer*>(window.getSelectedItemData());
    ASSERT_NE(container, nullptr);
    container->installCertificate(load(made.der).get_CertContext());
    window.m_testDataMin = window.m_testDataMax = 4;

    CTest dialog(&window, false);
    dialog.show();
    expectFramedInWorkArea(dialog);
    // The first row as it runs, with every repair button shown.
    dialog.markCurrentStep(IDC_TEST_LABEL_FIRST);
    for (int id : {IDC_TEST_FIX_ROOTS, IDC_TEST_FIX_OIDS, IDC_TEST_FIX_CERT}) dialog.button(id)->show();
    shoot(shotName("testDialog"));
    for (int step = 1; step <= 12; ++step) {
        dialog.markCurrentStep(IDC_TEST_LABEL_FIRST - 1 + step);
        EXPECT_GE(dialog.label(step)->width(), dialog.label(step)->sizeHint().width()) << step;
        EXPECT_GE(dialog.label(step)->height(), dialog.label(step)->sizeHint().height()) << step;
    }
    dialog.markCurrentStep(0);
    const std::vector<QWidget*> controls = Controls(dialog);
    for (size_t a = 0; a < controls.size(); ++a) {
        EXPECT_TRUE(dialog.rect().contains(controls[a]->geometry()))
            << controls[a]->objectName().toStdString();
        for (size_t b = a + 1; b < controls.size(); ++b)
            EXPECT_FALSE(controls[a]->geometry().intersects(controls[b]->geometry()))
                << controls[a]->objectName().toStdString() << " " << controls[b]->objectName().toStdString();
    }
    for (int id : {IDC_TEST_FIX_ROOTS, IDC_TEST_FIX_OIDS, IDC_TEST_FIX_CERT}) dialog.button(id)->hide();

    // A whole run, then the tool tip of step 3 (the providers, one per line) under the real pointer,
    // as wide as the X server shows it.
    dialog.button(IDOK)->click();
    APP_WAIT_TRUE(!dialog.isRunning());
    QLabel* label = dialog.label(3);
    ASSERT_FALSE(dialog.resultText(3).isEmpty());
    ASSERT_TRUE(movePointer(label->mapToGlobal(QPoint(20, label->height() / 2))));
    ASSERT_TRUE(movePointer(label->mapToGlobal(QPoint(24, label->height() / 2))));
    QWidget* tip = nullptr;
    EXPECT_TRUE(waitFor(
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && top->windowType() == Qt::ToolTip) tip = top;
            return tip && tip->windowHandle() && tip->windowHandle()->isExposed();
        },
        StartBound))
        << "no tool tip under the pointer";
    if (tip) {
        // The X window Qt shows the tip in (the widget's own id can name one it has since replaced).
        const auto shown = absoluteGeometry(tip->windowHandle()->winId());
        ASSERT_TRUE(shown);
        EXPECT_LE(shown->width(), CTest::MaxTipWidth) << describe(*shown);
        EXPECT_TRUE(QRect(QPoint(0, 0), GetParam()).contains(*shown)) << describe(*shown);
    }
    shoot(shotName("testDialogDone"));

    // The report: whole words in every cell.
    bool looked = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* viewer = dynamic_cast<CHtmlViewDlg*>(QApplication::activeModalWidget());
        if (!viewer || looked || !viewer->isVisible()) return;
        looked = true;
        watch.stop();
        expectFramedInWorkArea(*viewer);
        // The tables fit the viewer, which the screen lets grow up to the work area's width; only a
        // viewer as wide as the work area may leave them to scroll sideways.
        if (viewer->frameGeometry().width() < m_screen.workArea().width()) {
            EXPECT_EQ(viewer->view()->horizontalScrollBar()->maximum(), 0) << viewer->width();
        }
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
        shoot(shotName("report"));
        // With the screenshots, the report as printed (PDF), to look at its pages too.
        if (const char* folder = getenv("VSK_SCREEN_SHOTS"); folder && *folder) {
            CHtmlViewDlg::SetPdfOutputForTests(
                QString::fromStdString(std::string(folder) + "/" + shotName("report") + ".pdf"));
            viewer->findChild<QPushButton*>(QStringLiteral("id_32792"))->click();
            CHtmlViewDlg::SetPdfOutputForTests(QString());
        }
        viewer->reject();
    });
    watch.start();
    dialog.button(IDC_TEST_REPORT)->click();
    watch.stop();
    EXPECT_TRUE(looked) << "the report did not open";
}

// A run started from the personal store's node (no container selected) on the smallest screens:
// step 4 finds a sound pair by its own search and passes; steps 6, 8 and 10, which need the run's own
// container, fail each with its own result and reason, which its row's tip shows under the pointer.
class TestRunFromAStore : public TestDialogOnScreen, public ::testing::WithParamInterface<QSize> {};

TEST_P(TestRunFromAStore, StepsWithoutTheContainerShowTheirOwnResults) {
    START_SCREEN(GetParam());
    const WithCertificate made = makeWithCertificate(u"store-user", "Store User");
    ASSERT_TRUE(made.container.ok);
    CKestrovanDlg& window = showWindow();
    ShowGostContainers(window);
    SelectRows(window, {u"store-user"});
    auto* container = static_cast<Vsk::PKI::CKeyContainer*>(window.getSelectedItemData());
    ASSERT_NE(container, nullptr);
    container->installCertificate(load(made.der).get_CertContext());
    window.m_testDataMin = window.m_testDataMax = 4;
    SelectNode(window, reinterpret_cast<NodeId>(StoreMY));

    CTest dialog(&window, false);
    dialog.show();
    expectFramedInWorkArea(dialog);
    dialog.button(IDOK)->click();
    APP_WAIT_TRUE(!dialog.isRunning());
    EXPECT_EQ(dialog.markState(4), 1) << dialog.resultText(4).toStdString();
    const struct {
        int step;
        const char16_t* result;
    } own[] = {{6, u"Шифрование не выполнено: не выбран ключевой контейнер"},
               {8, u"Отсоединенная подпись не сформирована: не выбран ключевой контейнер"},
               {10, u"Присоединенная подпись не сформирована: не выбран ключевой контейнер"}};
    for (const auto& o : own) {
        SCOPED_TRACE(o.step);
        EXPECT_EQ(dialog.markState(o.step), 0);
        EXPECT_TRUE(dialog.resultText(o.step).startsWith(Text(o.result)))
            << dialog.resultText(o.step).toStdString();
        // The row's tip under the real pointer, in the work area.
        QLabel* label = dialog.label(o.step);
        ASSERT_TRUE(movePointer(label->mapToGlobal(QPoint(20, label->height() / 2))));
        ASSERT_TRUE(movePointer(label->mapToGlobal(QPoint(24, label->height() / 2))));
        EXPECT_TRUE(waitFor(
            [&] {
                const QLabel* tip = dialog.toolTipLabel();
                return tip && tip->isVisible() && tip->text() == dialog.resultText(o.step);
            },
            StartBound))
            << "no tip of its own for step " << o.step;
        if (const QLabel* tip = dialog.toolTipLabel()) {
            EXPECT_TRUE(m_screen.workArea().contains(tip->frameGeometry())) << describe(tip->frameGeometry());
        }
        if (o.step == 8)
            shoot("testRunFromStore-" + std::to_string(GetParam().width()) + "x" +
                  std::to_string(GetParam().height()));
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, TestRunFromAStore, ::testing::Values(QSize(800, 600), SmallScreen),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

INSTANTIATE_TEST_SUITE_P(Screens, TestDialogOnScreens, ::testing::Values(LargeScreen, SmallScreen),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

// The export's format dialog in its frame in the work area (the screenshot shows its title bar).
TEST_F(TestDialogOnScreen, ExportTypeDialogShowsItsTitle) {
    START_SCREEN(SmallScreen);
    CKestrovanDlg& window = showWindow();
    CExportType dialog(&window);
    dialog.show();
    expectFramedInWorkArea(dialog);
    shoot("exportType");
}

}  // namespace
