// The main window on a real X server (Xvfb) under a real window manager (openbox), as a user meets it:
// where the window and its frame lie on the screen, whether its widgets overlap or are cut, and what a
// right click with the mouse (a real pointer event, sent with xdotool) does in the tree; and the dialogs
// a user meets from it on the smallest screens. Each case is a process of its own (CTest label
// "screen") on its own server (screenSupport.h).
#include "containerFixtures.h"
#include "screenSupport.h"
#include "settingsDlg.h"
#include "testDlg.h"

#include <vsk/platform/commdlg.h>
#include <vsk/platform/crypt.h>
#include <vsk/platform/placement.h>
#include <vsk/utils/gui.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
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
#include <QTreeView>
#include <QWindow>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

using namespace AppTest;
using namespace ScreenSupport;

namespace {

// The tree's width that the layout keeps.
constexpr int TreeWidth = 300;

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

// ---- Dialogs on a small screen
// -----------------------------------------------------------------------------

// The screen's size in the names and messages of the tests.
std::string sizeName(const QSize& size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The dialogs a user meets, on the smallest screens the program is made for: each lies in its frame in
// the work area, as wide as its title needs, with every button and label inside it and its text whole.
class DialogsOnSmallScreens : public ScreenTest, public ::testing::WithParamInterface<QSize> {
protected:
    // Runs `open`, which shows a modal dialog and returns once it is closed; `look` is given the dialog
    // once it is shown, and the dialog is closed after it.
    void whileOpen(const std::function<void()>& open, const std::function<void(QDialog&)>& look) {
        bool looked = false;
        QTimer watch;
        watch.setInterval(10);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || looked || !dialog->isVisible() || dialog == m_window.get()) return;
            looked = true;
            watch.stop();
            look(*dialog);
            dialog->reject();
        });
        watch.start();
        open();
        watch.stop();
        EXPECT_TRUE(looked) << "the dialog did not open";
    }

    // The dialog in its frame in the work area, its title, buttons and labels whole; a screenshot.
    void expectWhole(QDialog& dialog, const std::string& name) {
        SCOPED_TRACE(name);
        const QRect area = m_screen.workArea();
        std::optional<OnScreen> where;
        const bool inside = waitFor(
            [&] {
                where = waitFramed(dialog);
                return where && area.contains(where->frame);
            },
            StartBound);
        ASSERT_TRUE(where) << "did not appear in a frame";
        EXPECT_TRUE(inside) << "frame " << describe(where->frame) << ", work area " << describe(area);
        const int frameWidth = where->frame.width() - where->client.width();
        EXPECT_GE(dialog.width(), std::min(titleBarWidth(&dialog), area.width() - frameWidth - 40))
            << "no room for the title " << dialog.windowTitle().toStdString();
        for (QWidget* child : dialog.findChildren<QWidget*>()) {
            auto* button = qobject_cast<QAbstractButton*>(child);
            auto* label = qobject_cast<QLabel*>(child);
            if (!(button || label) || !child->isVisibleTo(&dialog)) continue;
            const QRect rect(child->mapTo(&dialog, QPoint(0, 0)), child->size());
            const std::string what = child->metaObject()->className() + std::string(" ") +
                                     (button ? button->text() : label->text()).left(40).toStdString();
            EXPECT_TRUE(dialog.rect().contains(rect))
                << what << " " << describe(rect) << " outside " << describe(dialog.rect());
            // A text cut short (a button with an icon alone is as large as its style makes it).
            const bool text =
                button ? !button->text().isEmpty() : !label->wordWrap() && !label->text().isEmpty();
            if (text) {
                EXPECT_GE(child->width(), child->sizeHint().width()) << what << " cut";
            }
        }
        shoot(name + "-" + sizeName(GetParam()));
    }
};

// The certificate viewer: with its frame 680 x 600 it is cut to the 570 pixels of the work area, with
// its OK button on the screen.
TEST_P(DialogsOnSmallScreens, CertificateViewer) {
    START_SCREEN(GetParam());
    const ContainerFixtures::WithCertificate made =
        ContainerFixtures::makeWithCertificate(u"viewer", "Konstantinopolsky Konstantin Konstantinovich");
    ASSERT_TRUE(made.container.ok);
    CKestrovanDlg& window = showWindow();
    const Vsk::PKI::CCertificate certificate = ContainerFixtures::load(made.der);
    whileOpen([&] { Vsk::InternalUtils::ViewCertificate(&window, certificate.get_CertContext()); },
              [&](QDialog& viewer) {
                  expectWhole(viewer, "certificateViewer");
                  const QRect area = m_screen.workArea();
                  EXPECT_LE(viewer.frameGeometry().height(), area.height());
              });
}

// Message boxes make room for their captions (the window manager's bold title font), also with a
// short text.
TEST_P(DialogsOnSmallScreens, MessageBoxes) {
    START_SCREEN(GetParam());
    CKestrovanDlg& window = showWindow();
    SetMessageBoxHook({});
    const struct {
        const char16_t* caption;
        const char16_t* text;
        UINT type;
        const char* name;
    } boxes[] = {
        {u"Загрузка хранилища", u"Отказано в доступе.", MB_ICONERROR, "messageBoxStore"},
        {u"Импорт сертификата", u"Закрытый ключ сертификата не найден", MB_ICONWARNING, "messageBoxImport"},
        {u"Скачивание и установка списка отозванных сертификатов",
         u"Список отозванных сертификатов уже установлен.", MB_ICONINFORMATION, "messageBoxCrl"},
    };
    for (const auto& box : boxes) {
        whileOpen(
            [&] {
                MessageBoxW(&window, reinterpret_cast<LPCWSTR>(box.text),
                            reinterpret_cast<LPCWSTR>(box.caption), box.type);
            },
            [&](QDialog& shown) {
                EXPECT_EQ(shown.windowTitle(), QString::fromUtf16(box.caption));
                expectWhole(shown, box.name);
            });
    }
}

// The file dialog's size, type and date columns hold their texts; the names are whole too.
TEST_P(DialogsOnSmallScreens, FileDialog) {
    START_SCREEN(GetParam());
    CKestrovanDlg& window = showWindow();
    const std::string folder = m_root.path() + "/files";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/small.cer") << std::string(1023, 'x');
    std::ofstream(folder + "/certificates.p7b") << std::string(1536, 'x');
    std::filesystem::resize_file(std::filesystem::path(folder + "/certificates.p7b"), 10 << 20);
    std::vector<WCHAR> buffer(1024, 0);
    const std::u16string initial = QString::fromStdString(folder + "/small.cer").toStdU16String();
    std::copy(initial.begin(), initial.end(), buffer.begin());
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = &window;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = 1024;
    ofn.lpstrTitle = u"Выберите файл с сертификатом";
    ofn.lpstrFilter = u"Сертификаты (*.cer;*.crt;*.p7b)\0*.cer;*.crt;*.p7b\0Все файлы\0*.*\0\0";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    whileOpen(
        [&] { GetOpenFileNameW(&ofn); },
        [&](QDialog& dialog) {
            auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_TRUE(view);
            // The list is read by a thread of the model.
            ASSERT_TRUE(waitFor([&] { return view->model()->rowCount(view->rootIndex()) == 2; }, StartBound));
            expectWhole(dialog, "fileDialog");
            QHeaderView* header = view->header();
            ASSERT_GE(header->count(), 4);
            for (int column = 0; column < 4; ++column) {
                const int needed = std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column),
                                            header->sectionSizeHint(column));
                EXPECT_TRUE(waitFor([&] { return header->sectionSize(column) >= needed; }, 2000))
                    << "column " << column << ": " << header->sectionSize(column) << " < " << needed;
            }
            EXPECT_TRUE(
                QRect(QPoint(0, 0), view->viewport()->size())
                    .contains(QRect(header->sectionViewportPosition(3), 0, header->sectionSize(3), 1)))
                << "the date column lies beyond the list's right edge";
        });
}

// The container's properties: every name whole, no empty header row above the list.
TEST_P(DialogsOnSmallScreens, ContainerProperties) {
    START_SCREEN(GetParam());
    const ContainerFixtures::WithCertificate made =
        ContainerFixtures::makeWithCertificate(u"properties", "Konstantinopolsky Konstantin Konstantinovich");
    ASSERT_TRUE(made.container.ok);
    CKestrovanDlg& window = showWindow();
    ContainerFixtures::ShowGostContainers(window);
    ContainerFixtures::SelectRows(window, {u"properties"});
    whileOpen([&] { window.OnProperties(); },
              [&](QDialog& dialog) {
                  EXPECT_EQ(dialog.windowTitle(), Text(u"Свойства ключевого контейнера"));
                  auto* list = dialog.findChild<QTreeWidget*>();
                  ASSERT_TRUE(list);
                  EXPECT_TRUE(list->isHeaderHidden()) << "an empty header row";
                  QStringList names;
                  for (int row = 0; row < list->topLevelItemCount(); ++row)
                      names << list->topLevelItem(row)->text(0);
                  EXPECT_TRUE(names.contains(Text(u"Наименование контейнера")));
                  EXPECT_TRUE(names.contains(Text(u"Срок действия сертификата")));
                  expectWhole(dialog, "containerProperties");
                  QStyleOptionViewItem option;
                  option.initFrom(list);
                  for (int row = 0; row < list->topLevelItemCount(); ++row) {
                      const QModelIndex index = list->model()->index(row, 0);
                      EXPECT_GE(list->visualRect(index).width(),
                                list->itemDelegate()->sizeHint(option, index).width())
                          << "cut: " << index.data().toString().toStdString();
                  }
                  // The values keep a third of the list.
                  EXPECT_GE(list->columnWidth(1), list->viewport()->width() / 3 - 1);
              });
}

// The program's own dialogs, each shown as the program shows it.
TEST_P(DialogsOnSmallScreens, ProgramDialogs) {
    START_SCREEN(GetParam());
    CKestrovanDlg& window = showWindow();
    using Vsk::Utils::CWString;
    const struct {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
    } dialogs[] = {
        {"settings",
         [&] {
             // Filled as its exec fills it.
             auto dialog = std::make_unique<CSetsDlg>(&window);
             dialog->OnInitDialog();
             return dialog;
         }},
        {"about", [&] { return std::make_unique<CAboutDlg>(&window); }},
        {"password",
         [&] {
             return std::make_unique<CPasswordDlg>(
                 CWString(
                     u"Для получения публичного ключа Введите пароль на ключевой контейнер \"properties\""),
                 CWString(u"Кестрован"), &window);
         }},
        {"pin", [&] { return std::make_unique<CPINDlg>(CWString(u"\"GOST token\""), &window); }},
        {"installOptions", [&] { return std::make_unique<CCertsInstallSets>(&window); }},
        {"exportType", [&] { return std::make_unique<CExportType>(&window); }},
        {"testDialog", [&] { return std::make_unique<CTest>(&window, false); }},
    };
    for (const auto& d : dialogs) {
        std::unique_ptr<QDialog> dialog = d.make();
        dialog->show();
        expectWhole(*dialog, d.name);
        dialog->hide();
    }
    EXPECT_TRUE(m_messages.messages().empty());
}

// The status line counts the CRLs in both locations, whole: the computer location has no CRL store of
// its own at first.
TEST_P(DialogsOnSmallScreens, StatusLineCountsTheCrlsOfBothLocations) {
    START_SCREEN(GetParam());
    CKestrovanDlg& window = showWindow();
    for (int location : {CMD_LOCATION_USER, CMD_LOCATION_MACHINE}) {
        SCOPED_TRACE(location);
        window.command(location)->trigger();
        ASSERT_TRUE(click(pointOn(window, reinterpret_cast<NodeId>(StoreMY)), 1));
        SCREEN_WAIT_TRUE(window.getCurrentNode() == reinterpret_cast<NodeId>(StoreMY));
        ASSERT_TRUE(click(pointOn(window, NODE_CRLS), 1));
        SCREEN_WAIT_TRUE(window.getCurrentNode() == NODE_CRLS &&
                         window.statusText()->text() == Text(u"Списков отозванных сертификатов: 0 шт."));
        EXPECT_EQ(window.isComputerLocation(), location == CMD_LOCATION_MACHINE);
        EXPECT_GE(window.statusText()->width(), window.statusText()->sizeHint().width()) << "status text cut";
        EXPECT_TRUE(window.rect().contains(inWindow(window.statusText())));
    }
    shoot("crlsOfTheComputer-" + sizeName(GetParam()));
    EXPECT_TRUE(m_messages.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Screens, DialogsOnSmallScreens, ::testing::Values(QSize(800, 600), QSize(1000, 600)),
                         [](const ::testing::TestParamInfo<QSize>& info) { return sizeName(info.param); });

}  // namespace
