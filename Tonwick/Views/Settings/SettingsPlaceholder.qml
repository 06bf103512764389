// Where the settings window opens from the gear; the settings window itself is a separate piece that
// replaces this sheet.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Popup {
    id: sheet
    objectName: "settingsSheet"
    modal: true
    width: 340
    padding: 24
    anchors.centerIn: Overlay.overlay
    background: Rectangle { radius: 14; color: "#fbfbfd"; border.color: Qt.rgba(0, 0, 0, 0.12) }
    contentItem: ColumnLayout {
        spacing: 16
        Text { text: "Settings"; font.pixelSize: 18; font.weight: Font.DemiBold; color: "#1d1d1f" }
        Text {
            text: "Quality preset: " + mainModel.presetName + " (" + mainModel.presetSummary + ")"
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: "#6e6e73"
            Layout.fillWidth: true
        }
        Button { text: "Close"; Layout.alignment: Qt.AlignRight; onClicked: sheet.close() }
    }
}
