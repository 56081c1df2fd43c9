import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvella

// The end-of-session sheet: the session's figures as tiles, a reminder that transcripts live in
// memory only, and export.
Item {
    id: sheet
    required property AppState appState
    required property SessionExport sessionExport
    property int tileColumns: 2
    signal done()

    implicitWidth: 520
    implicitHeight: content.implicitHeight + 56
    width: implicitWidth
    height: implicitHeight

    function toneColor(tone) {
        return tone === "green" ? Theme.green : tone === "orange" ? Theme.orangeText : Theme.primary
    }

    // Return presses the focused button; on no button it is "Done".
    DefaultAction {
        onTriggered: sheet.done()
    }

    ColumnLayout {
        id: content
        x: 28
        y: 28
        width: sheet.width - 56
        spacing: 20

        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 12
            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                name: "checkmark.seal.fill"
                size: 44
                color: Theme.accent
            }
            OvText {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Session summary"
                textFormat: Text.PlainText
                font.pixelSize: Theme.title
                font.bold: true
                color: Theme.primary
            }
        }

        GridLayout {
            objectName: "tileGrid"
            visible: sheet.appState.hasFinishedSession
            Layout.fillWidth: true
            columns: sheet.tileColumns
            columnSpacing: 12
            rowSpacing: 12

            Repeater {
                model: sheet.appState.summaryTiles
                delegate: OvCard {
                    required property var modelData
                    objectName: "tile_" + modelData.title
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    Layout.minimumWidth: 10
                    ColumnLayout {
                        width: parent.width
                        spacing: 4
                        OvText {
                            objectName: "tileValue"
                            Layout.fillWidth: true
                            text: modelData.value
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.title2
                            font.bold: true
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: Math.round(Theme.title2 * 0.6)
                            maximumLineCount: 1
                            color: sheet.toneColor(modelData.tone)
                        }
                        OvText {
                            objectName: "tileTitle"
                            text: modelData.title
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.caption
                            color: Theme.secondary
                        }
                    }
                }
            }
        }

        Row {
            visible: sheet.appState.hasFinishedSession
            spacing: 6
            SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "info.circle"; size: 15; color: Theme.secondary }
            OvText {
                anchors.verticalCenter: parent.verticalCenter
                text: "Transcripts are kept in memory only. Export now to keep one."
                textFormat: Text.PlainText
                font.pixelSize: Theme.callout
                color: Theme.secondary
            }
        }

        OvText {
            objectName: "noSessionText"
            visible: !sheet.appState.hasFinishedSession
            text: "No session data."
            textFormat: Text.PlainText
            font.pixelSize: Theme.body
            color: Theme.secondary
        }

        RowLayout {
            Layout.fillWidth: true
            GlassButton {
                id: exportButton
                objectName: "exportButton"
                visible: sheet.appState.hasFinishedSession
                text: "Export…"
                onClicked: exportMenu.open()
                Menu {
                    id: exportMenu
                    objectName: "exportMenu"
                    y: exportButton.height
                    // The keyboard goes back to "Export…", before the save dialog comes up.
                    property bool openedFromKeyboard: false
                    onAboutToShow: openedFromKeyboard = exportButton.visualFocus
                    onClosed: exportButton.forceActiveFocus(openedFromKeyboard ? Qt.TabFocusReason : Qt.PopupFocusReason)
                    Instantiator {
                        model: sheet.sessionExport.formats
                        delegate: MenuItem {
                            required property var modelData
                            objectName: "exportItem_" + modelData.format
                            text: modelData.title
                            Accessible.name: text
                            // The menu closes before the save dialog comes up.
                            onTriggered: {
                                exportMenu.close()
                                Qt.callLater(sheet.sessionExport.exportAs, modelData.format)
                            }
                        }
                        onObjectAdded: (index, item) => exportMenu.insertItem(index, item)
                        onObjectRemoved: (index, item) => exportMenu.removeItem(item)
                    }
                }
            }
            Item { Layout.fillWidth: true }
            GlassButton {
                objectName: "doneButton"
                text: "Done"
                prominent: true
                onClicked: sheet.done()
            }
        }
    }
}
