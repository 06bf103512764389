// A glass card: a translucent light layer clipped to its shape, with an optional tint laid over it at
// 15 % of the tint's own opacity. No border and no shadow.
import QtQuick

Item {
    id: root
    property real radius: 12
    property color tint: "transparent"
    property bool hasTint: false
    property bool interactive: false
    property bool hovered: false
    default property alias content: holder.data

    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: Qt.rgba(1, 1, 1, root.interactive && root.hovered ? 0.72 : 0.6)
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        visible: root.hasTint
        color: Qt.rgba(root.tint.r, root.tint.g, root.tint.b, root.tint.a * theme.glassTintOpacity)
    }
    Item {
        id: holder
        anchors.fill: parent
        clip: true
    }
}
