// One of our bundled icons, drawn in a colour.
import QtQuick

Image {
    id: root
    property string name
    property color color: "#1d1d1f"
    property real size: 16
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: name.length > 0 ? theme.iconUrl(name, color) : ""
}
