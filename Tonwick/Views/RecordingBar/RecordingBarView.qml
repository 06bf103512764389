// The floating recording bar: a frameless, always-on-top tool window on every workspace, shown without
// taking the focus. The red dot,
// the elapsed time, the live-transcription indicator, a button back to the main window and the stop
// button; below them, while live transcription is on, the end of the transcript.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Window {
    id: bar
    objectName: "floatingBar"
    width: 340
    height: 44
    visible: false
    color: "transparent"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    title: "Tonwick Recording"

    onVisibleChanged: if (!visible) barToolTip.hide()

    readonly property bool live: mainModel.transcriptionAvailable && mainModel.liveTranscriptionEnabled

    Rectangle {
        id: card
        objectName: "barCard"
        width: 320
        height: bar.height - 4
        anchors.horizontalCenter: parent.horizontalCenter
        y: 0
        radius: 12
        color: Qt.rgba(0.97, 0.97, 0.98, 0.94)
        border.color: Qt.rgba(0, 0, 0, 0.12)
        scale: hover.hovered ? 1.01 : 1.0
        Behavior on scale { SpringAnimation { spring: 4; damping: 0.5 } }
        HoverHandler { id: hover }
        // Dragging the background moves the bar.
        DragHandler {
            target: null
            onActiveChanged: if (active) bar.startSystemMove()
        }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                Layout.leftMargin: 14
                Layout.rightMargin: 14
                spacing: 10
                Rectangle { width: 10; height: 10; radius: 5; color: theme.recordRed }
                Text {
                    objectName: "barTime"
                    // While the stop finishes, the line below says what it does in the time's place.
                    visible: mainModel.stopStatusText.length === 0
                    text: mainModel.formattedTime
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    font.family: "monospace"
                    color: "#1d1d1f"
                }
                Row {
                    visible: bar.live && mainModel.stopStatusText.length === 0
                    spacing: 4
                    Icon { name: theme.icon("text-bubble-fill"); size: 10; color: "#6e6e73"; anchors.verticalCenter: parent.verticalCenter }
                    Rectangle { visible: mainModel.liveTranscribing; width: 6; height: 6; radius: 3; color: "#28a745"; anchors.verticalCenter: parent.verticalCenter }
                }
                // While the stop finishes: what it is doing (labelling speakers can take a while).
                Text {
                    objectName: "barStatus"
                    visible: text.length > 0
                    text: mainModel.stopStatusText
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: "#3a3a3c"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Item { Layout.fillWidth: true; visible: mainModel.stopStatusText.length === 0 }
                AbstractButton {
                    objectName: "barMainWindowButton"
                    implicitWidth: 28; implicitHeight: 28
                    hoverEnabled: true
                    // A tool-tip window below the bar: one drawn inside the bar would cover its buttons.
                    onHoveredChanged: hovered ? barToolTip.showLater(this, "Show Main Window") : barToolTip.hide()
                    onPressed: barToolTip.hide()
                    background: Rectangle { radius: 6; color: Qt.rgba(0, 0, 0, 0.06) }
                    contentItem: Item { Icon { anchors.centerIn: parent; name: theme.icon("window"); size: 12; color: Qt.rgba(0.1, 0.1, 0.1, 0.7) } }
                    onClicked: uiController.switchDisplayMode(1)
                }
                AbstractButton {
                    objectName: "barStopButton"
                    implicitWidth: 28; implicitHeight: 28
                    hoverEnabled: true
                    enabled: !mainModel.isBusy
                    // A tool-tip window below the bar: one drawn inside the bar would cover its buttons.
                    onHoveredChanged: hovered ? barToolTip.showLater(this, "Stop Recording") : barToolTip.hide()
                    onPressed: barToolTip.hide()
                    background: Rectangle { radius: 6; color: theme.recordRed }
                    contentItem: Item { Icon { anchors.centerIn: parent; name: theme.icon("stop"); size: 12; color: "white" } }
                    onClicked: mainModel.stopRecording()
                }
            }
            ColumnLayout {
                visible: bar.live
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 4
                Rectangle { Layout.fillWidth: true; Layout.leftMargin: 10; Layout.rightMargin: 10; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
                Text {
                    objectName: "barTranscript"
                    text: mainModel.transcriptText
                    wrapMode: Text.WordWrap
                    maximumLineCount: 3
                    elide: Text.ElideLeft
                    font.pixelSize: 12
                    color: Qt.rgba(0.1, 0.1, 0.1, 0.9)
                    Layout.fillWidth: true
                    Layout.maximumHeight: 50
                    Layout.leftMargin: 14
                    Layout.rightMargin: 14
                    Layout.bottomMargin: 8
                }
            }
        }
    }
}
