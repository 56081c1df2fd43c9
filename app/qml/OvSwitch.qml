import QtQuick
import QtQuick.Controls

// A switch whose track reads at 3:1 or more against the form plate in both states, with the
// keyboard focus mark.
Switch {
    id: control

    FocusRing {}

    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding
        y: control.topPadding + (control.availableHeight - height) / 2
        radius: height / 2
        color: control.checked ? Theme.accentFill : Theme.switchTrackOff
        opacity: control.enabled ? 1 : 0.5

        Rectangle {
            width: 18
            height: 18
            radius: 9
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
        }
    }
}
