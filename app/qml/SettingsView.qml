import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvella

// The settings window: caption preferences, the optional model-hub token, the model licences.
Item {
    id: view
    required property Preferences preferences
    required property SettingsSupport support
    signal setupModelsRequested()

    property string hfToken: ""
    property bool tokenSaved: false

    implicitWidth: 520
    implicitHeight: 420

    function saveToken() {
        support.saveToken(hfToken)
        tokenSaved = true
    }
    function removeToken() {
        support.removeToken()
        hfToken = ""
        tokenSaved = false
    }
    function refreshTokenSaved() {
        if (support.hasStoredToken()) tokenSaved = true
    }

    // Return presses the focused button; the window has no default action.
    DefaultAction {
        available: false
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            component SettingsTab: TabButton {
                id: tab
                property string symbol
                width: implicitWidth
                focusPolicy: Qt.StrongFocus
                Accessible.name: text
                FocusRing {}
                contentItem: Row {
                    spacing: 6
                    SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: tab.symbol; size: 15; color: tab.checked ? Theme.accent : Theme.secondary }
                    OvText {
                        Accessible.ignored: true
                        anchors.verticalCenter: parent.verticalCenter
                        text: tab.text
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.body
                        color: tab.checked ? Theme.accent : Theme.primary
                    }
                }
            }
            SettingsTab { text: "Captions"; symbol: "captions.bubble" }
            SettingsTab { text: "Models"; symbol: "cpu" }
            SettingsTab { text: "Licenses"; symbol: "doc.text" }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 20
            currentIndex: tabs.currentIndex

            // Captions
            ColumnLayout {
                objectName: "captionsTab"
                FormSection {
                    Layout.fillWidth: true
                    footer: "Simplified captions always stay visible — they are the point."
                    FormRow {
                        label: "Show live verbatim text (Tier 1)"
                        OvSwitch {
                            objectName: "showTier1Toggle"
                            Accessible.name: "Show live verbatim text (Tier 1)"
                            checked: view.preferences.showTier1
                            onToggled: view.preferences.showTier1 = checked
                        }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.quinary }
                    FormRow {
                        label: "Caption size"
                        OvText { text: "A"; font.pixelSize: Theme.caption; color: Theme.primary }
                        Slider {
                            objectName: "captionSizeSlider"
                            Layout.preferredWidth: 220
                            from: 16
                            to: 40
                            stepSize: 1
                            snapMode: Slider.SnapAlways
                            value: view.preferences.captionFontSize
                            onMoved: view.preferences.captionFontSize = value
                            Accessible.name: "Caption size"
                        }
                        OvText { text: "A"; font.pixelSize: Theme.title3; color: Theme.primary }
                    }
                }
                Item { Layout.fillHeight: true }
            }

            // Models
            ColumnLayout {
                id: modelsTab
                objectName: "modelsTab"
                onVisibleChanged: if (visible) view.refreshTokenSaved()
                // Reopening the window on this tab brings it on screen again.
                Connections {
                    target: view.Window.window
                    function onVisibleChanged() {
                        if (modelsTab.visible && view.Window.window.visible) view.refreshTokenSaved()
                    }
                }
                // The way back to the set-up sheet, for installing the models later.
                Button {
                    objectName: "setupModelsButton"
                    Accessible.name: text
                    Layout.bottomMargin: 10
                    text: "Set up models…"
                    onClicked: view.setupModelsRequested()
                }
                FormSection {
                    Layout.fillWidth: true
                    footer: "Not required — all launch models are public. A token raises Hugging Face rate limits and enables future gated models."
                    TextField {
                        objectName: "tokenField"
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        placeholderText: "Hugging Face token (optional)"
                        Accessible.name: "Hugging Face token (optional)"
                        echoMode: TextInput.Password
                        text: view.hfToken
                        onTextEdited: view.hfToken = text
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        Layout.bottomMargin: 6
                        Button {
                            objectName: "saveTokenButton"
                            Accessible.name: text
                            text: "Save to keyring"
                            enabled: view.hfToken !== ""
                            onClicked: view.saveToken()
                        }
                        Button {
                            objectName: "removeTokenButton"
                            Accessible.name: text
                            text: "Remove"
                            onClicked: view.removeToken()
                        }
                        Item { Layout.fillWidth: true }
                        // Always laid out, shown by opacity: a row that changes its visibility
                        // while the tab is hidden is not laid out again when the tab shows.
                        RowLayout {
                            objectName: "tokenSavedLabel"
                            opacity: view.tokenSaved ? 1 : 0
                            Accessible.ignored: !view.tokenSaved
                            spacing: 4
                            SymbolIcon { name: "checkmark.circle.fill"; size: 12; color: Theme.green }
                            OvText { text: "Saved"; textFormat: Text.PlainText; font.pixelSize: Theme.caption; color: Theme.green }
                        }
                    }
                }
                Item { Layout.fillHeight: true }
            }

            // Licenses
            LicensesView {
                objectName: "licensesTab"
                entries: view.support.licenses
            }
        }
    }
}
