#pragma once

#include "kit/models/ModelDownloader.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace orvella {

class AppState;
class Preferences;

// What the main window needs beside the state object: whether the on-device backends can run,
// and the check, each time the window comes on screen, that offers set-up again when the
// default model set on disk is incomplete.
class ControlViewSupport : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the application")
    Q_PROPERTY(bool realBackendsAvailable READ realBackendsAvailable NOTIFY modelStateChanged)

public:
    // The downloader only answers which catalog entries are installed; it never downloads here.
    ControlViewSupport(AppState* appState, Preferences* preferences, ModelDownloader downloader,
                       QObject* parent = nullptr);

    bool realBackendsAvailable() const { return realBackendsAvailable_; }

    // Refreshes the application list and the model state, and sets "hasCompletedSetup" back to
    // false when some catalog model is on disk but the default set is incomplete.
    Q_INVOKABLE void onAppear();
    Q_INVOKABLE void refreshModelState();

signals:
    void modelStateChanged();

private:
    QPointer<AppState> appState_;
    QPointer<Preferences> preferences_;
    ModelDownloader downloader_;
    bool realBackendsAvailable_ = false;
};

}  // namespace orvella
