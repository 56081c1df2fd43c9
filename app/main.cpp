#include "app/Diagnostics.h"
#include "app/OrvellaApp.h"
#include "app/PlatformChoice.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    orvella::PlatformChoice::apply();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Orvella"));
    QApplication::setApplicationName(QStringLiteral("Orvella"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orvella"));
    // Its windows belong to the installed desktop entry (name and icon in the desktop's lists).
    QGuiApplication::setDesktopFileName(QStringLiteral("orvella"));
    orvella::configureApplicationLook();
    orvella::routeDiagnosticsToQt();

    orvella::OrvellaApp app;
    app.showMainWindow();
    return application.exec();
}
