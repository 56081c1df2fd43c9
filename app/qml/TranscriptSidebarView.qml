import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvella

// The floating panel's content: title with the English-reversion badge, a one-line status, the
// session's sentences as clickable cards, the live line and an empty-state hint.
Item {
    id: view
    required property AppState appState
    required property SessionRunner session
    required property Preferences preferences

    readonly property real fontSize: preferences.captionFontSize
    readonly property bool listening: appState.phase === AppState.Running && appState.hearingSpeech
    readonly property bool showLiveLine: appState.hasPartial && appState.partialText !== ""
    readonly property string statusRule: listening ? "listening"
                                       : appState.isSimplifying ? "simplifying"
                                       : appState.transcriptCount > 0 ? "transcript" : "waiting"
    readonly property string statusText: statusRule === "listening" ? "Listening — keep speaking"
                                       : statusRule === "simplifying" ? "Simplifying…"
                                       : statusRule === "transcript" ? "Paused — click a sentence to simplify it"
                                       : "Waiting for speech"

    implicitWidth: 400
    implicitHeight: 700

    // Scrolls the least needed to show a card the keyboard moved to.
    function bringIntoView(card) {
        const top = card.mapToItem(flick.contentItem, 0, 0).y
        if (top < flick.contentY) flick.contentY = Math.max(0, top - 8)
        else if (top + card.height > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, top + card.height - flick.height + 8)
    }

    // The card that has the keyboard, if any: while there is one, the list does not follow the
    // newest sentence, so that the card stays where the user is.
    function keyboardCard() {
        const focus = view.Window.activeFocusItem
        if (!view.Window.active || !focus || !focus.activeFocus) return null
        for (let item = focus.parent; item; item = item.parent)
            if (item === listColumn) return focus
        return null
    }

    function scrollToBottom(animated) {
        const card = keyboardCard()
        if (card) {
            scroller.stop()
            bringIntoView(card)
            return
        }
        const target = Math.max(0, flick.contentHeight - flick.height)
        if (animated) {
            scroller.to = target
            scroller.restart()
        } else {
            scroller.stop()
            flick.contentY = target
        }
    }

    // Follow the newest sentence: on a new entry, on a change of the last entry's status (both
    // animated) and on every change of the live text (at once).
    readonly property int entryCount: appState.transcriptCount
    readonly property string lastStatus: appState.lastEntryStatus
    readonly property var liveText: appState.hasPartial ? appState.partialText : undefined
    onEntryCountChanged: Qt.callLater(scrollToBottom, true)
    onLastStatusChanged: Qt.callLater(scrollToBottom, true)
    onLiveTextChanged: Qt.callLater(scrollToBottom, false)

    // Glass plate, tinted and outlined in orange while the speaker is in an English reversion.
    Rectangle {
        anchors.fill: parent
        radius: 20
        color: Theme.glass
        Rectangle {
            objectName: "reversionTint"
            anchors.fill: parent
            radius: 20
            color: Theme.withAlpha(Theme.reversionColor, view.appState.reversionActive ? 0.35 : 0)
            border.width: 1.5
            border.color: Theme.withAlpha(Theme.reversionColor, view.appState.reversionActive ? 0.8 : 0)
            Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.OutQuad } }
            Behavior on border.color { ColorAnimation { duration: 200; easing.type: Easing.OutQuad } }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 14
            Layout.bottomMargin: 10
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                OvText {
                    text: "Live transcript"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.headline
                    font.bold: true
                    color: Theme.primary
                }
                Item { Layout.fillWidth: true }
                StatusBadge {
                    objectName: "reversionBadge"
                    visible: view.appState.reversionActive
                    text: "EN"
                    style: "reversion"
                }
            }

            RowLayout {
                objectName: "statusLine"
                spacing: 7
                Rectangle {
                    visible: view.statusRule === "listening" || view.statusRule === "waiting"
                    width: 8
                    height: 8
                    radius: 4
                    color: view.statusRule === "listening" ? Theme.green : Theme.tertiary
                    Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.OutQuad } }
                }
                BusyIndicator {
                    Accessible.ignored: true
                    visible: view.statusRule === "simplifying"
                    running: visible
                    Layout.preferredWidth: 12
                    Layout.preferredHeight: 12
                }
                SymbolIcon {
                    visible: view.statusRule === "transcript"
                    name: "hand.tap"
                    size: Theme.caption + 3
                    color: Theme.secondary
                }
                OvText {
                    objectName: "statusLineText"
                    text: view.statusText
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.callout
                    color: Theme.secondary
                }
            }
        }

        Flickable {
            id: flick
            objectName: "transcriptList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: listColumn.implicitHeight + 28
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: NamedScrollBar { name: "Scroll the transcript" }
            // A new card is laid out after the scroll it caused: the list follows it once more.
            onContentHeightChanged: Qt.callLater(view.scrollToBottom, false)

            NumberAnimation {
                id: scroller
                target: flick
                property: "contentY"
                duration: 150
                easing.type: Easing.OutQuad
            }

            ColumnLayout {
                id: listColumn
                x: 14
                y: 14
                width: flick.width - 28
                spacing: 8

                ColumnLayout {
                    objectName: "emptyHint"
                    visible: view.appState.transcriptCount === 0 && !view.showLiveLine
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    spacing: 10
                    OvText {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Start speaking — your sentences appear here as a transcript."
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.callout
                        color: Theme.secondary
                    }
                    OvText {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: "Pause any time and click a sentence to see it in simpler words."
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.callout
                        color: Theme.secondary
                    }
                }

                Repeater {
                    model: view.appState.transcriptModel
                    delegate: TranscriptRow {
                        id: row
                        required entryId
                        required verbatim
                        required status
                        required simplifiedText
                        required lowConfidence
                        required property string language
                        objectName: "row_" + entryId
                        Layout.fillWidth: true
                        simplifiedFontSize: view.fontSize
                        showEnglishBadge: language === "en" && view.appState.languageBaseCode !== "en"
                        isBusy: view.appState.isSimplifying
                        onTap: view.session.requestSimplification(entryId)
                        onFocused: view.bringIntoView(row)
                    }
                }

                RowLayout {
                    objectName: "liveLine"
                    visible: view.showLiveLine
                    Layout.fillWidth: true
                    Layout.margins: 10
                    spacing: 8
                    SymbolIcon {
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 3
                        name: "waveform"
                        size: Theme.caption + 3
                        color: Theme.green
                    }
                    OvText {
                        objectName: "liveLineText"
                        Layout.fillWidth: true
                        text: view.appState.partialText
                        textFormat: Text.PlainText
                        wrapMode: Text.WordWrap
                        font.pixelSize: 15
                        font.italic: true
                        color: Theme.secondary
                    }
                }
                Item {
                    objectName: "bottom"
                    Layout.fillWidth: true
                    implicitHeight: 1
                }
            }
        }
    }
}
