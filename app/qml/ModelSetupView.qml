import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvella

// The first-run sheet: welcome, the privacy promise, the session languages, the one-time model
// download, and the way out with the models or in demo mode. Taller than `maximumHeight`, the
// welcome and the languages scroll; the download state and the buttons stay in view.
Item {
    id: view
    required property ModelSetup setup
    property real maximumHeight: Number.POSITIVE_INFINITY

    readonly property bool allInstalled: setup.allInstalled

    implicitWidth: 520
    implicitHeight: content.implicitHeight + 28 + 20 + actions.implicitHeight + 28
    width: implicitWidth
    height: Math.min(implicitHeight, maximumHeight)

    // Return presses the focused button; on no button it continues (in demo mode without models).
    DefaultAction {
        onTriggered: view.setup.finishSetup()
    }

    Flickable {
        id: scroller
        objectName: "setupScroller"
        width: view.width
        height: view.height - actions.implicitHeight - 28 - 20
        clip: true
        contentWidth: width
        contentHeight: content.implicitHeight + 28
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: NamedScrollBar {
            name: "Scroll the welcome"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: content
            x: 28
            y: 28
            width: view.width - 56
            spacing: 20

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 12
                SymbolIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "captions.bubble.fill"
                    size: 52
                    color: Theme.accent
                }
                OvText {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Welcome to Orvella"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.largeTitle
                    font.bold: true
                    color: Theme.primary
                }
            }

            OvCard {
                Layout.fillWidth: true
                RowLayout {
                    width: parent.width
                    spacing: 12
                    SymbolIcon {
                        Layout.alignment: Qt.AlignTop
                        name: "lock.shield.fill"
                        size: Theme.title3 + 3
                        color: Theme.green
                    }
                    OvText {
                        objectName: "privacyText"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Audio is processed entirely on this computer. Nothing is sent to any server. Transcripts are saved only when you export them."
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.callout
                        color: Theme.primary
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 12
                SectionHeader {
                    title: "Available languages"
                    systemImage: "globe"
                }
                // Adaptive columns of at least 150 points, each chip leading in its cell.
                Grid {
                    id: chips
                    objectName: "languageChips"
                    Layout.fillWidth: true
                    columns: Math.max(1, Math.floor((width + 6) / 156))
                    columnSpacing: 6
                    rowSpacing: 6
                    readonly property real cellWidth: (width - (columns - 1) * columnSpacing) / columns
                    Repeater {
                        model: view.setup.languageNames
                        delegate: Item {
                            required property string modelData
                            width: chips.cellWidth
                            height: chip.height + 10
                            Rectangle {
                                width: chip.width + 22
                                height: parent.height
                                radius: Math.min(height, 24) / 2
                                color: Theme.quaternary
                                OvText {
                                    id: chip
                                    x: 11
                                    width: Math.min(implicitWidth, chips.cellWidth - 22)
                                    anchors.verticalCenter: parent.verticalCenter
                                    wrapMode: Text.WordWrap
                                    text: modelData
                                    textFormat: Text.PlainText
                                    font.pixelSize: Theme.callout
                                    color: Theme.primary
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        id: actions
        x: 28
        y: view.height - 28 - implicitHeight
        width: view.width - 56
        spacing: 20

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            OvCard {
                objectName: "downloadProgressCard"
                visible: view.setup.downloading
                Layout.fillWidth: true
                ColumnLayout {
                    width: parent.width
                    spacing: 4
                    OvText {
                        text: "Downloading models…"
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.caption
                        color: Theme.primary
                    }
                    ProgressBar {
                        objectName: "downloadProgress"
                        Accessible.name: "Downloading models…"
                        Layout.fillWidth: true
                        from: 0
                        to: 1.0
                        value: view.setup.progressValue
                    }
                }
            }
            OvText {
                objectName: "sizeHint"
                visible: !view.setup.downloading && !view.allInstalled
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: "Live captions need a one-time model download (about " + view.setup.totalBytesText + "). Everything runs offline afterward."
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            OvText {
                objectName: "substitutionNote"
                visible: view.setup.substitutionNote !== ""
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: view.setup.substitutionNote
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
            OvText {
                objectName: "downloadError"
                visible: view.setup.downloadError !== ""
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: view.setup.downloadError
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption
                color: Theme.red
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Row {
                objectName: "modelsInstalledLabel"
                visible: view.allInstalled
                spacing: 6
                SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "checkmark.circle.fill"; size: 15; color: Theme.green }
                OvText {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Models installed"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.callout
                    color: Theme.green
                }
            }
            Button {
                objectName: "demoModeButton"
                Accessible.name: text
                visible: !view.allInstalled
                flat: true
                text: "Continue in demo mode"
                onClicked: view.setup.finishSetup()
            }
            Item { Layout.fillWidth: true }
            GlassButton {
                objectName: "continueButton"
                visible: view.allInstalled
                prominent: true
                text: "Continue"
                onClicked: view.setup.finishSetup()
            }
            GlassButton {
                objectName: "downloadButton"
                visible: !view.allInstalled
                prominent: true
                enabled: !view.setup.downloading
                text: "Download models (~" + view.setup.totalBytesText + ")"
                onClicked: view.setup.startDownload()
            }
        }

        OvText {
            objectName: "setupFooter"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: view.allInstalled
                  ? "Ready. Pick a language and an audio source to start live, simplified captions."
                  : "Demo mode shows the caption experience with a built-in conversation — no download or permissions needed. Live captioning of your own audio needs the models."
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            color: Theme.secondary
        }
    }
}
