// The header while recording, shown when the main window was brought back: two buttons send the
// recording chrome away again without stopping the recording.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

RowLayout {
    Icon { name: theme.icon("waveform"); size: 28; color: theme.recordRed }
    Text {
        objectName: "recordingHeaderTitle"
        // While the stop finishes (speaker labels, the transcript): what it is doing.
        text: mainModel.stopStatusText.length > 0 ? mainModel.stopStatusText : "Recording"
        elide: Text.ElideRight
        Layout.maximumWidth: 190
        font.pixelSize: mainModel.stopStatusText.length > 0 ? 14 : 20
        font.weight: Font.DemiBold
        color: theme.recordRed
    }
    Item { Layout.fillWidth: true }
    PushButton {
        font.pixelSize: 11
        compact: true
        topPadding: 3; bottomPadding: 3; leftPadding: 8; rightPadding: 8
        objectName: "showFloatingBarButton"
        text: "Floating Bar"
        icon.source: theme.iconUrl("pip", "#3a3a3c")
        icon.width: 11; icon.height: 11
        onClicked: uiController.switchDisplayMode(0)
    }
    PushButton {
        font.pixelSize: 11
        compact: true
        topPadding: 3; bottomPadding: 3; leftPadding: 8; rightPadding: 8
        objectName: "hideWindowsButton"
        text: "Hide"
        icon.source: theme.iconUrl("eye-slash", "#3a3a3c")
        icon.width: 11; icon.height: 11
        onClicked: uiController.switchDisplayMode(2)
    }
}
