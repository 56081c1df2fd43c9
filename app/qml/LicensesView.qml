import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The models the application installs, with their repositories, licences and attributions.
ScrollView {
    id: view
    property var entries: []
    contentWidth: availableWidth
    clip: true
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical: NamedScrollBar {
        name: "Scroll the licences"
        parent: view
        x: view.width - width
        y: view.topPadding
        height: view.availableHeight
    }

    ColumnLayout {
        width: view.availableWidth
        spacing: 16
        Repeater {
            model: view.entries
            delegate: FormSection {
                required property var modelData
                Layout.fillWidth: true
                header: modelData.displayName
                footer: modelData.attribution
                FormRow {
                    label: "Model"
                    TextEdit {
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: modelData.repo
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        font.family: "DejaVu Sans Mono"
                        font.pixelSize: Theme.caption
                        color: Theme.secondary
                    }
                }
                Rectangle { Layout.fillWidth: true; height: 1; color: Theme.quinary }
                FormRow {
                    label: "License"
                    OvText {
                        text: modelData.license
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.body
                        color: Theme.secondary
                    }
                }
            }
        }
    }
}
