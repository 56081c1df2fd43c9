import QtQuick
import QtQuick.Window

// A sheet: a modal dialog window over its parent window, sized by its content. A sheet that is
// not `dismissible` ignores the window manager's close request.
Window {
    id: sheet
    property Window parentWindow: null
    property bool dismissible: true
    default property alias content: holder.data
    signal dismissRequested()

    transientParent: parentWindow
    modality: Qt.WindowModal
    flags: Qt.Dialog
    color: Theme.windowBackground
    width: holder.childrenRect.width
    height: holder.childrenRect.height
    minimumWidth: width
    minimumHeight: height

    onVisibleChanged: {
        if (visible && parentWindow) {
            x = parentWindow.x + (parentWindow.width - width) / 2
            y = parentWindow.y + 40
        }
    }
    onClosing: close => {
        if (!sheet.dismissible) {
            close.accepted = false
            return
        }
        sheet.dismissRequested()
    }

    Item {
        id: holder
        anchors.fill: parent
    }
}
