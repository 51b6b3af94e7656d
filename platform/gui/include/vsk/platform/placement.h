// Where the program's top-level windows and dialogs appear: each one with its frame, as the window
// manager draws it, inside the work area of its screen (the screen less the panels), centred there,
// and wide enough for its title.
#pragma once

#include <QMargins>
#include <QObject>
#include <QSize>

class QWidget;

// Places a top-level window so that its frame, as the window manager draws it, lies centred in the
// work area of its screen: the frame `frameSize` (at least the window `leastClient` with its frame),
// cut to the work area. The frame is known only once the window is on the screen (none before); the
// frame counted is returned, so that the window can be placed again when it turns out otherwise.
QMargins PlaceFramedInWorkArea(QWidget& window, QSize frameSize, QSize leastClient = QSize());

// Keeps a top-level window placed with PlaceFramedInWorkArea until the window manager's frame is
// known: the window manager frames a window only once it is mapped, so the window is placed again,
// its frame included, when it appears on the screen and when its frame becomes known or changes.
// Later moves and sizes are the user's.
class CFramedPlacement : public QObject {
public:
    CFramedPlacement(QWidget& window, QSize frameSize) : m_window(window), m_frameSize(frameSize) {}
    // The least size of the window inside its frame (none by default).
    void setLeastClient(QSize least) { m_leastClient = least; }
    // Places the window now, with its frame as far as it is known.
    void place();
    // Called when the window is shown: from then on its frame is watched.
    void watch();

    // Places the window from its first showing on, the frame `frameSize`; an empty size keeps the
    // window's own size as it is when shown (a dialog that sizes itself), only cut to the work area.
    // The placement belongs to the window.
    static CFramedPlacement* Attach(QWidget& window, QSize frameSize = QSize());

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeWhenFramed();

    QWidget& m_window;
    QSize m_frameSize;
    QSize m_leastClient;
    // Whether the window's own size, as it is at each placing, is the least (Attach with no size).
    bool m_ownSize = false;
    // The frame as the last placement counted it; whether it was a real one.
    QMargins m_placedFrame;
    bool m_framePlaced = false;
    bool m_watching = false;
    bool m_shown = false;
};

// The width a framed window needs to show its whole title, with its icon and title-bar buttons.
int titleBarWidth(const QWidget* window);
