import QtQuick
import QtQuick.Controls

// A scroll bar that assistive technology can name: "Scroll the transcript" and the like.
ScrollBar {
    required property string name
    Accessible.name: name
}
