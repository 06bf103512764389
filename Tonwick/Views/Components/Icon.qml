// One of our bundled icons, drawn in a colour.
import QtQuick

Item {
    id: root
    property string name
    property color color: "#1d1d1f"
    property real size: 16
    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        sourceSize: Qt.size(Math.ceil(root.size * 2), Math.ceil(root.size * 2))
        fillMode: Image.PreserveAspectFit
        smooth: true
        source: root.name.length > 0 ? theme.iconUrl(root.name, root.color) : ""
    }
}
