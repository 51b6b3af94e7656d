// Where the program's top-level windows and dialogs appear on the screen.
#include <vsk/platform/placement.h>

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

QMargins PlaceFramedInWorkArea(QWidget& window, QSize frameSize, QSize leastClient) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    // The work area: the screen less the panels and docks the desktop keeps for itself.
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), frameSize);
    // The frame drawn by the window manager: asked for only once the window is on the screen, where
    // it has been framed.
    const QWindow* handle = window.windowHandle();
    const QMargins margins = handle && handle->isExposed() ? handle->frameMargins() : QMargins();
    frameSize = frameSize.expandedTo(leastClient.grownBy(margins)).boundedTo(area.size());
    // The frame's place; the window inside it is set directly (a move would take the frame as Qt last
    // knew it, which may be from before the window was framed).
    const QRect frame(area.x() + (area.width() - frameSize.width()) / 2,
                      area.y() + (area.height() - frameSize.height()) / 2, frameSize.width(),
                      frameSize.height());
    const QRect inside = frame.marginsRemoved(margins);
    window.setGeometry(inside.x(), inside.y(), std::max(1, inside.width()), std::max(1, inside.height()));
    return margins;
}

CFramedPlacement* CFramedPlacement::Attach(QWidget& window, QSize frameSize) {
    auto* placement = new CFramedPlacement(window, frameSize.isValid() ? frameSize : QSize(0, 0));
    placement->setParent(&window);
    placement->m_ownSize = !frameSize.isValid();
    window.installEventFilter(placement);
    return placement;
}

void CFramedPlacement::place() {
    // A window that sizes itself is not made smaller than it wants, only cut to the work area.
    if (m_ownSize) m_leastClient = m_window.size();
    m_placedFrame = PlaceFramedInWorkArea(m_window, m_frameSize, m_leastClient);
}

void CFramedPlacement::watch() {
    if (m_watching || !m_window.windowHandle()) return;
    m_watching = true;
    m_window.windowHandle()->installEventFilter(this);
}

bool CFramedPlacement::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &m_window && event->type() == QEvent::Show && !m_shown) {
        // Placed before it is mapped, as far as its size and frame are known; again once framed.
        m_shown = true;
        place();
        watch();
    }
    if (!m_framePlaced && watched == m_window.windowHandle() &&
        (event->type() == QEvent::Expose || event->type() == QEvent::Move || event->type() == QEvent::Resize))
        // After the window system's own handling of the event.
        QTimer::singleShot(0, this, [this] { placeWhenFramed(); });
    return QObject::eventFilter(watched, event);
}

void CFramedPlacement::placeWhenFramed() {
    const QWindow* handle = m_window.windowHandle();
    if (m_framePlaced || !handle || !handle->isExposed()) return;
    const QMargins frame = handle->frameMargins();
    if (frame != m_placedFrame) place();
    // Placed on the screen with its frame: later moves and sizes are the user's.
    if (!frame.isNull()) m_framePlaced = true;
}

int titleBarWidth(const QWidget* window) {
    QFont bold = window->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    const int button = metrics.height() * 3 / 2;
    return metrics.horizontalAdvance(window->windowTitle()) * 5 / 4 + 4 * button + 24;
}
