import QtQuick
import QtQuick.Window
import Orvella

// The application's main window: "Orvella", never smaller than its content's minimum.
Window {
    id: window
    required property AppState appState
    required property SessionRunner session
    required property SessionExport sessionExport
    required property Preferences preferences
    required property ControlViewSupport support
    required property ModelSetup setup
    signal openSettingsRequested()
    signal quitRequested()
    signal transcriptFocusRequested()

    title: "Orvella"
    width: 520
    height: 640
    minimumWidth: 500
    minimumHeight: 560
    color: Theme.windowBackground

    // Both work from every window of the application: the sheets, settings and the panel too.
    // One sequence each: where the desktop's standard key is the same one, two bindings of it
    // would make the shortcut ambiguous and it would never fire.
    Shortcut {
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        onActivated: window.quitRequested()
    }
    Shortcut {
        sequences: ["Ctrl+,", StandardKey.Preferences]
        context: Qt.ApplicationShortcut
        onActivated: window.openSettingsRequested()
        onActivatedAmbiguously: window.openSettingsRequested()
    }

    // Moves the keyboard into the transcript panel, and Escape or F6 there brings it back.
    Shortcut {
        sequence: "F6"
        onActivated: window.transcriptFocusRequested()
    }

    ControlView {
        objectName: "controlView"
        anchors.fill: parent
        appState: window.appState
        session: window.session
        sessionExport: window.sessionExport
        preferences: window.preferences
        support: window.support
        setup: window.setup
        onOpenSettingsRequested: window.openSettingsRequested()
    }
}
