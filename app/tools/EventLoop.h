#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace orvella {

// Serves the GUI thread's events until the condition holds; false after the time-out. For
// programs that drive the windows from outside (the screenshot tool, the tests).
inline bool waitFor(const std::function<bool()>& condition, int milliseconds = 15000) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace orvella
