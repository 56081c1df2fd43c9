#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

class QScreen;

namespace orvella {

// Where windows go on the screens there are: a remembered frame pulled back onto the screen it
// lands on, a window placed over another, and the room a sheet may take.
class WindowPlacement : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    // The frame moved (and shrunk where it must, never below `minimum`) into `area`.
    static QRect clamp(const QRect& frame, const QRect& area, const QSize& minimum);
    // The screen that holds most of the frame; the primary screen when none does.
    static QScreen* screenFor(const QRect& frame);
    // A window of `size` centred across `over` and a little below its top, kept inside `area`.
    static QRect placedOver(const QRect& over, const QSize& size, const QRect& area);

    // Runs a dialog of its own (a file dialog) and gives the keyboard back to the window that had it.
    template <typename Run>
    static auto keepingFocusWindow(Run&& run) {
        const QPointer<QWindow> window = QGuiApplication::focusWindow();
        auto result = run();
        if (window && window->isVisible()) window->requestActivate();
        return result;
    }

    // The usable height of the screen the window is on (its desktop panels left out).
    Q_INVOKABLE int availableHeight(QWindow* window) const;
    // Where a window of the given size goes over `over` (see placedOver), on `over`'s screen.
    Q_INVOKABLE QPoint positionOver(QWindow* over, int width, int height) const;
};

}  // namespace orvella
