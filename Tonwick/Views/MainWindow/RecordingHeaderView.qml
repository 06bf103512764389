// The header while recording, shown when the main window was brought back: two buttons send the
// recording chrome away again without stopping the recording.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

RowLayout {
    Icon { name: theme.icon("waveform"); size: 28; color: theme.recordRed }
    Text {
        text: "Recording"
        font.pixelSize: 20
        font.weight: Font.DemiBold
        color: theme.recordRed
    }
    Item { Layout.fillWidth: true }
    Button {
        objectName: "showFloatingBarButton"
        text: "Floating Bar"
        icon.source: theme.iconUrl("pip", "#3a3a3c")
        icon.width: 11; icon.height: 11
        font.pixelSize: 11
        onClicked: uiController.switchDisplayMode(0)
    }
    Button {
        objectName: "hideWindowsButton"
        text: "Hide"
        icon.source: theme.iconUrl("eye-slash", "#3a3a3c")
        icon.width: 11; icon.height: 11
        font.pixelSize: 11
        onClicked: uiController.switchDisplayMode(2)
    }
}
