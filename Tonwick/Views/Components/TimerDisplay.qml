// The elapsed time, with a red dot while recording.
import QtQuick

Item {
    id: root
    property bool isRecording: false
    property string time: "00:00.0"
    implicitWidth: row.implicitWidth + 32
    implicitHeight: row.implicitHeight + 16
    Accessible.name: "Recording Duration"
    Accessible.description: mainModel.accessibleTime

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Rectangle {
            visible: root.isRecording
            width: 8; height: 8; radius: 4
            color: theme.recordRed
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "timerText"
            text: root.time
            font.pixelSize: 28
            font.weight: Font.Medium
            font.family: "monospace"
            color: root.isRecording ? "#1d1d1f" : "#6e6e73"
        }
    }
}
