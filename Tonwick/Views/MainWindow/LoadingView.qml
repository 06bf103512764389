// What the window shows during the first permission check.
import QtQuick
import QtQuick.Controls
import "../Components"

Item {
    objectName: "loadingView"
    Column {
        anchors.centerIn: parent
        spacing: 20
        Rectangle {
            width: 80; height: 80; radius: 40
            color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.1)
            anchors.horizontalCenter: parent.horizontalCenter
            Icon { anchors.centerIn: parent; name: theme.icon("waveform"); size: 44; color: theme.accent }
        }
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; scale: 0.8; running: parent.visible && app.gate === 0 }
        Text { text: "Starting Tonwick..."; color: "#6e6e73"; font.pixelSize: 13; anchors.horizontalCenter: parent.horizontalCenter }
    }
}
