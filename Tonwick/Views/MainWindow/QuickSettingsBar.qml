// The current quality preset and the settings gear.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Item {
    id: root
    signal settingsRequested()
    implicitHeight: 44
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 8
        Icon { name: mainModel.presetIcon; size: 18; color: mainModel.presetColour }
        ColumnLayout {
            spacing: 2
            Text { objectName: "presetName"; text: mainModel.presetName; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
            Text { text: mainModel.presetSummary; font.pixelSize: 10; color: "#6e6e73" }
        }
        Item { Layout.fillWidth: true }
        AbstractButton {
            objectName: "settingsButton"
            Accessible.name: "Settings"
            contentItem: Icon { name: theme.icon("gear"); size: 16; color: "#6e6e73" }
            onClicked: root.settingsRequested()
        }
    }
}
