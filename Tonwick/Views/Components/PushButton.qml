// Tonwick's push button: a rounded light button with a hairline edge, or, when prominent, filled with
// the accent colour. It shows its icon (when one is set) before the text.
import QtQuick
import QtQuick.Controls

Button {
    id: control
    property bool prominent: false
    property color tint: theme.accent
    // A small button for a row of a card (22 px high instead of 28).
    property bool compact: false
    hoverEnabled: true
    font.pixelSize: 13
    topPadding: 5
    bottomPadding: 5
    leftPadding: 14
    rightPadding: 14
    spacing: 5
    scale: control.down ? 0.97 : control.hovered && control.enabled ? 1.02 : 1.0
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: Math.max(row.implicitHeight, 18)
        Row {
            id: row
            anchors.centerIn: parent
            spacing: control.spacing
            opacity: control.enabled ? 1 : 0.45
            Image {
                visible: control.icon.source.toString().length > 0
                source: control.icon.source
                sourceSize: Qt.size(control.icon.width * 2, control.icon.height * 2)
                width: control.icon.width
                height: control.icon.height
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: control.text
                font: control.font
                color: control.prominent ? "white" : "#1d1d1f"
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.compact ? 22 : 28
        radius: Math.min(height / 2, 8)
        color: control.prominent
               ? (control.down ? Qt.darker(control.tint, 1.15) : control.hovered ? Qt.lighter(control.tint, 1.08) : control.tint)
               : Qt.rgba(1, 1, 1, control.down ? 1.0 : control.hovered ? 0.95 : 0.8)
        border.width: control.prominent ? 0 : 1
        border.color: Qt.rgba(0, 0, 0, 0.12)
        opacity: control.enabled ? 1 : 0.6
    }
}
