// The stereo level meter: two rows of cells with an L/R label column between them.
import QtQuick

Item {
    id: root
    objectName: "levelMeter"
    property real leftLevel: 0
    property real rightLevel: 0
    property int segmentCount: 24
    Accessible.name: "Audio Levels"
    Accessible.description: mainModel.levelsAccessibleValue

    component ChannelRow: Row {
        property real level: 0
        spacing: 2
        Repeater {
            model: root.segmentCount
            Rectangle {
                width: (parent.width - 2 * (root.segmentCount - 1)) / root.segmentCount
                height: parent.height
                radius: 1.5
                color: theme.segmentColor(index, root.segmentCount)
                opacity: theme.segmentLit(index, root.segmentCount, parent.level) ? 1.0 : 0.15
                Behavior on opacity { NumberAnimation { duration: 50; easing.type: Easing.OutQuad } }
            }
        }
    }

    Row {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8
        ChannelRow {
            objectName: "leftChannel"
            width: (parent.width - 12 - 16) / 2
            height: parent.height
            level: root.leftLevel
        }
        // L above R, with a short divider between them in whatever room the two letters leave.
        Item {
            width: 12
            height: parent.height
            Text { id: leftLetter; text: "L"; font.pixelSize: 8; font.weight: Font.Medium; color: "#6e6e73"; anchors.horizontalCenter: parent.horizontalCenter; anchors.top: parent.top }
            Rectangle {
                objectName: "meterDivider"
                width: 8
                height: 1
                color: "#c7c7cc"
                anchors.centerIn: parent
            }
            Text { text: "R"; font.pixelSize: 8; font.weight: Font.Medium; color: "#6e6e73"; anchors.horizontalCenter: parent.horizontalCenter; anchors.bottom: parent.bottom }
        }
        ChannelRow {
            width: (parent.width - 12 - 16) / 2
            height: parent.height
            level: root.rightLevel
        }
    }
}
