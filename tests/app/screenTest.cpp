// The main window on a real X server (Xvfb) under a real window manager (openbox), as a user meets it:
// where the window and its frame lie on the screen, whether its widgets overlap or are cut, and what a
// right click with the mouse (a real pointer event, sent with xdotool) does in the tree. Each case is a
// process of its own (CTest label "screen") on its own server (screenSupport.h).
#include "screenSupport.h"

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

}  // namespace
