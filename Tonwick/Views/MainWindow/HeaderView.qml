// The header at rest: the product's name and the support heart.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

RowLayout {
    id: root
    signal supportRequested()
    Icon { name: theme.icon("waveform"); size: 28; color: theme.accent }
    Text {
        text: "Tonwick"
        font.pixelSize: 20
        font.weight: Font.DemiBold
        color: "#1d1d1f"
    }
    Item { Layout.fillWidth: true }
    AbstractButton {
        objectName: "supportButton"
        hoverEnabled: true
        contentItem: Icon { name: theme.icon("heart"); size: 14; color: Qt.rgba(1, 0.41, 0.71, 0.8) }
        ToolTip.visible: hovered
        ToolTip.text: "Support Tonwick"
        onClicked: root.supportRequested()
    }
}
