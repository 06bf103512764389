// The round record button: a red dot at rest, a red stop square with a pulsing ring while recording.
import QtQuick
import QtQuick.Controls

AbstractButton {
    id: root
    objectName: "recordButton"
    property bool isRecording: false
    property real pulseScale: 1.0
    implicitWidth: 80
    implicitHeight: 80
    hoverEnabled: enabled
    opacity: enabled ? 1.0 : 0.5
    scale: pressed ? 0.92 : (hovered ? 1.05 : 1.0)
    Behavior on scale { SpringAnimation { spring: 5; damping: 0.45 } }
    Accessible.name: isRecording ? "Stop Recording" : "Start Recording"
    Accessible.description: enabled ? "" : "Select an audio source first"

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: Qt.rgba(1, 1, 1, 0.6)
            border.color: Qt.rgba(0, 0, 0, 0.06)
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: root.isRecording
            color: Qt.rgba(theme.recordRed.r, theme.recordRed.g, theme.recordRed.b, theme.glassTintOpacity)
        }
    }
    contentItem: Item {
        Rectangle {
            id: ring
            anchors.centerIn: parent
            width: 76
            height: 76
            radius: 38
            visible: root.isRecording
            color: "transparent"
            border.width: 3
            border.color: Qt.rgba(theme.recordRed.r, theme.recordRed.g, theme.recordRed.b, 0.4)
            scale: root.pulseScale
            opacity: 2 - root.pulseScale
        }
        Rectangle {
            anchors.centerIn: parent
            width: root.isRecording ? 28 : 56
            height: width
            radius: root.isRecording ? 8 : 28
            color: theme.recordRed
            Behavior on width { SpringAnimation { spring: 4; damping: 0.4 } }
            Behavior on radius { NumberAnimation { duration: 200 } }
        }
    }
    // The ring grows from 76 to 114 px while fading, then starts again, for as long as the recording runs.
    NumberAnimation on pulseScale {
        running: root.isRecording && root.visible
        from: 1.0; to: 1.5; duration: 1000
        easing.type: Easing.InOutQuad
        loops: Animation.Infinite
    }
    onIsRecordingChanged: if (!isRecording) pulseScale = 1.0
}
