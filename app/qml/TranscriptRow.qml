import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One transcript entry as a card. Clicking a card asks for its rewrite; only a card shown as
// spoken ("verbatim" or "fallback") can be clicked, and none while another is being simplified.
AbstractButton {
    id: card
    property string entryId
    property string verbatim
    property string status: "verbatim"
    property string simplifiedText
    property bool lowConfidence: false
    property real simplifiedFontSize: 24
    property bool showEnglishBadge: false
    property bool isBusy: false
    signal tap()
    signal focused()

    readonly property bool clickable: !isBusy && (status === "verbatim" || status === "fallback")
    readonly property bool isHovered: hovered
    readonly property real firstLineOpacity: status === "simplifying" ? 0.65
                                           : status === "offTarget" ? 0.55
                                           : status === "simplified" ? 0.5 : 1.0
    readonly property string noteText: status === "fallback" ? "≡ Shown as spoken — click to try again"
                                     : status === "offTarget" ? "English — shown as spoken"
                                     : status === "notSimplifiable" ? "Already simple — shown as spoken" : ""

    // Never disabled: a disabled card would drop the keyboard focus the moment it is asked for.
    hoverEnabled: true
    // Read as the sentence shown, then its state.
    Accessible.name: status === "simplified" ? simplifiedText : verbatim
    Accessible.description: (status === "simplified" ? (lowConfidence ? "~ simplified — may not be exact" : "Simplified")
                             : status === "simplifying" ? "Simplifying…"
                             : noteText !== "" ? noteText : "Shown as spoken")
                            + (showEnglishBadge ? ", English" : "")
    focusPolicy: Qt.StrongFocus

    FocusRing { radiusOverride: 12 }
    Keys.onReturnPressed: card.ask()
    Keys.onEnterPressed: card.ask()
    Keys.onDownPressed: { const next = nextItemInFocusChain(true); if (next) next.forceActiveFocus(Qt.TabFocusReason) }
    Keys.onUpPressed: { const previous = nextItemInFocusChain(false); if (previous) previous.forceActiveFocus(Qt.BacktabFocusReason) }
    onActiveFocusChanged: if (activeFocus) card.focused()
    // Its rewrite makes it taller: it stays in view while it has the focus.
    onHeightChanged: if (activeFocus) card.focused()
    padding: 10
    onClicked: card.ask()
    function ask() { if (card.clickable) card.tap() }

    HoverHandler {
        cursorShape: card.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    background: Rectangle {
        radius: 10
        color: card.clickable && card.isHovered ? Theme.quaternary
             : card.status === "simplified" ? Theme.quinary : "transparent"
        Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.OutQuad } }

        Rectangle {
            objectName: "confidenceBar"
            visible: card.status === "simplified"
            x: 0
            y: 6
            width: 3
            height: parent.height - 12
            radius: 2
            color: card.lowConfidence ? Theme.withAlpha(Theme.yellow, 0.45) : Theme.withAlpha(Theme.green, 0.7)
        }
    }

    contentItem: ColumnLayout {
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            OvText {
                objectName: "verbatimText"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                text: card.verbatim
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: card.status === "simplified" ? 13 : 16
                // Faded by a lighter text colour, not by opacity, so that it still reads at 4.5:1.
                color: card.firstLineOpacity < 1 ? Theme.tertiary : Theme.primary
                Behavior on color { ColorAnimation { duration: 150; easing.type: Easing.OutQuad } }
            }
            StatusBadge {
                objectName: "englishBadge"
                visible: card.showEnglishBadge
                Layout.alignment: Qt.AlignTop
                text: "EN"
                style: "reversion"
            }
            SymbolIcon {
                objectName: "wandSymbol"
                visible: card.clickable && card.isHovered
                Layout.alignment: Qt.AlignTop
                name: "wand.and.stars"
                size: 13
                color: Theme.secondary
            }
        }

        RowLayout {
            visible: card.status === "simplifying"
            spacing: 6
            BusyIndicator {
                Accessible.ignored: true
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
                running: parent.visible
            }
            OvText {
                text: "Simplifying…"
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption
                color: Theme.secondary
            }
        }

        OvText {
            objectName: "noteText"
            visible: card.noteText !== ""
            text: card.noteText
            textFormat: Text.PlainText
            font.pixelSize: Theme.caption
            color: Theme.tertiary
        }

        ColumnLayout {
            id: simplifiedBlock
            visible: card.status === "simplified"
            opacity: visible ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            Layout.fillWidth: true
            Layout.leftMargin: 8
            spacing: 4
            OvText {
                objectName: "simplifiedText"
                Layout.fillWidth: true
                text: card.simplifiedText
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: card.simplifiedFontSize
                font.weight: Font.DemiBold
                lineHeightMode: Text.FixedHeight
                lineHeight: Math.round(font.pixelSize * 1.2) + 3
                color: Theme.primary
            }
            OvText {
                objectName: "lowConfidenceText"
                visible: card.lowConfidence
                text: "~ simplified — may not be exact"
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption
                color: Theme.tertiary
            }
        }
    }
}
