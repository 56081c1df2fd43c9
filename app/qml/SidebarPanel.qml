import QtQuick
import QtQuick.Window
import Orvella

// The floating transcript panel: frameless, above other windows, never taking the focus from
// the application the user listens to. It moves by its background and resizes by its edges.
Window {
    id: panel
    required property AppState appState
    required property SessionRunner session
    required property Preferences preferences

    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    width: 400
    height: 700
    minimumWidth: 320
    minimumHeight: 400
    title: "Live transcript"
    signal leaveRequested()

    // The panel takes the keyboard only when the user brings it there (F6 from the main window);
    // once left, it goes back to never taking the focus.
    property bool keyboardRequested: false
    function takeKeyboard() {
        panel.flags = panel.flags & ~Qt.WindowDoesNotAcceptFocus
        keyboardRequested = true
        if (panel.active) focusFirstSentence()
        else panel.requestActivate()
    }
    function focusFirstSentence() {
        keyboardRequested = false
        const first = sidebarView.nextItemInFocusChain(true)
        if (first) first.forceActiveFocus(Qt.TabFocusReason)
    }
    // Leaving, the sentence gives up the focus too, so that the list follows the newest again.
    function leaveKeyboard() {
        panel.flags = panel.flags | Qt.WindowDoesNotAcceptFocus
        if (panel.activeFocusItem) panel.activeFocusItem.focus = false
    }
    onActiveChanged: {
        if (active && keyboardRequested) focusFirstSentence()
        else if (!active) leaveKeyboard()
    }

    Shortcut {
        sequences: ["Escape", "F6"]
        onActivated: {
            panel.leaveKeyboard()
            panel.leaveRequested()
        }
    }

    TranscriptSidebarView {
        id: sidebarView
        objectName: "transcriptSidebarView"
        anchors.fill: parent
        appState: panel.appState
        session: panel.session
        preferences: panel.preferences
    }

    DragHandler {
        target: null
        onActiveChanged: if (active) panel.startSystemMove()
    }

    component EdgeHandle: MouseArea {
        property int edges
        onPressed: panel.startSystemResize(edges)
    }
    EdgeHandle { edges: Qt.LeftEdge; cursorShape: Qt.SizeHorCursor; width: 5; anchors { left: parent.left; top: parent.top; bottom: parent.bottom; topMargin: 16; bottomMargin: 16 } }
    EdgeHandle { edges: Qt.RightEdge; cursorShape: Qt.SizeHorCursor; width: 5; anchors { right: parent.right; top: parent.top; bottom: parent.bottom; topMargin: 16; bottomMargin: 16 } }
    EdgeHandle { edges: Qt.TopEdge; cursorShape: Qt.SizeVerCursor; height: 5; anchors { top: parent.top; left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 } }
    EdgeHandle { edges: Qt.BottomEdge; cursorShape: Qt.SizeVerCursor; height: 5; anchors { bottom: parent.bottom; left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 } }
    EdgeHandle { edges: Qt.BottomEdge | Qt.RightEdge; cursorShape: Qt.SizeFDiagCursor; width: 14; height: 14; anchors { bottom: parent.bottom; right: parent.right } }
    EdgeHandle { edges: Qt.BottomEdge | Qt.LeftEdge; cursorShape: Qt.SizeBDiagCursor; width: 14; height: 14; anchors { bottom: parent.bottom; left: parent.left } }
}
