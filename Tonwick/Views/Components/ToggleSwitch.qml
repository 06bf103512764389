// Tonwick's switch: a small capsule that turns the accent colour when on.
import QtQuick
import QtQuick.Controls

Switch {
    id: control
    hoverEnabled: true
    padding: 0
    implicitWidth: 36
    implicitHeight: 20
    indicator: Rectangle {
        implicitWidth: 36
        implicitHeight: 20
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? theme.accent : Qt.rgba(0, 0, 0, control.hovered ? 0.16 : 0.12)
        opacity: control.enabled ? 1 : 0.45
        Behavior on color { ColorAnimation { duration: 150 } }
        Rectangle {
            width: 16
            height: 16
            radius: 8
            y: 2
            x: control.checked ? parent.width - width - 2 : 2
            color: "white"
            border.color: Qt.rgba(0, 0, 0, 0.08)
            Behavior on x { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
        }
    }
    contentItem: Item {}
}
