import QtQuick
import QtQuick.Window
import Orvella

// The settings window.
Window {
    id: window
    required property Preferences preferences
    required property SettingsSupport support

    title: "Settings"
    width: 540
    height: 460
    minimumWidth: 460
    minimumHeight: 380
    color: Theme.windowBackground

    SettingsView {
        objectName: "settingsView"
        anchors.fill: parent
        preferences: window.preferences
        support: window.support
    }
}
