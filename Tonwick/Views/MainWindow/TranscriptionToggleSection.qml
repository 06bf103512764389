// The live-transcription switch with its status line and the model-loading indicator.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Item {
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 12
        Icon {
            name: theme.icon(mainModel.liveTranscriptionEnabled ? "text-bubble-fill" : "text-bubble")
            size: 16
            color: mainModel.liveTranscriptionEnabled ? theme.accent : "#8e8e93"
            Layout.preferredWidth: 24
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.preferredWidth: 100  // the room the icon and the switch leave, whatever the texts' widths
            Text { text: "Live Transcription"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
            Text {
                objectName: "liveStatus"
                // One line in the card (a message may hold several); the tool tip keeps them.
                text: mainModel.liveStatusText.replace(/\s*\n\s*/g, " ")
                maximumLineCount: 1
                font.pixelSize: 10
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                color: ({ "orange": "#ff9500", "green": "#28a745", "red": "#e0352b" })[mainModel.liveStatusColour] || "#6e6e73"
                // A long message (a model that could not be loaded) is cut here: the whole of it on hover.
                ToolTip.visible: statusHover.hovered && truncated
                ToolTip.text: mainModel.liveStatusText
                ToolTip.delay: 300
                HoverHandler { id: statusHover }
            }
        }
        BusyIndicator {
            visible: mainModel.liveLoading
            running: visible
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
        ToggleSwitch {
            objectName: "liveSwitch"
            visible: !mainModel.liveLoading
            enabled: mainModel.transcriptionAvailable
            checked: mainModel.liveTranscriptionEnabled
            onToggled: mainModel.liveTranscriptionEnabled = checked
        }
    }
}
