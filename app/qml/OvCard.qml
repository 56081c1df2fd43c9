import QtQuick

// The card style: the content padded by 14 on every edge on a rounded, lightly tinted plate.
// Children go inside; the card follows the padded size of its content.
Item {
    id: card
    default property alias content: holder.data
    // A card stretched by its parent still pads its content by 14.
    implicitWidth: holder.childrenRect.width + 28
    implicitHeight: holder.childrenRect.height + 28

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.secondaryWindowBackground
    }
    Item {
        id: holder
        x: 14
        y: 14
        width: card.width - 28
        height: card.height - 28
    }
}
