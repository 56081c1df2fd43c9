import QtQuick
import QtQuick.Templates as T

// Return and Enter in a window, as on Linux desktops: a focused button takes them and is pressed;
// with the focus on no button they trigger the window's default action, when it has one.
Item {
    id: action
    // Whether the window has a default action now; without one, Return on no button does nothing.
    property bool available: true
    signal triggered()

    readonly property Item focusItem: Window.activeFocusItem
    readonly property bool focusOnButton: focusItem instanceof T.AbstractButton

    // As a click would: a checkable button changes state first (a checked tab stays checked).
    function press(button) {
        if (button.checkable && !(button.autoExclusive && button.checked)) {
            button.toggle()
            button.toggled()
        }
        button.clicked()
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: action.focusOnButton && action.focusItem.enabled
        onActivated: action.press(action.focusItem)
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: action.available && !action.focusOnButton
        onActivated: action.triggered()
    }
}
