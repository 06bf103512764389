// The strip that mixes a microphone into an application or whole-system recording.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: root
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 10

        Icon { name: theme.icon("microphone"); size: 13; color: "#3a3a3c" }
        ToggleSwitch {
            objectName: "microphoneSwitch"
            checked: mainModel.microphoneEnabled
            onToggled: mainModel.microphoneEnabled = checked
            scale: 0.8
            Layout.preferredWidth: 44
            ToolTip.delay: 800
            ToolTip.visible: hovered
            ToolTip.text: "Add microphone input to recording"
        }
        Item { Layout.fillWidth: true; visible: !mainModel.microphoneEnabled }
        Text {
            visible: !mainModel.microphoneEnabled
            text: "Add microphone"
            font.pixelSize: 10
            color: "#8e8e93"
        }
        Icon {
            visible: mainModel.microphoneEnabled
            name: theme.icon("headphones")
            size: 11
            color: "orange"
            HoverHandler { id: echoHover }
            ToolTip.delay: 800
            ToolTip.visible: echoHover.hovered
            ToolTip.text: "Use headphones to avoid echo. When using speakers, the microphone may pick up system audio causing echo in recordings."
        }
        AbstractButton {
            id: deviceMenuButton
            objectName: "microphoneMenu"
            visible: mainModel.microphoneEnabled
            Layout.maximumWidth: 120
            Layout.preferredWidth: Math.min(120, menuLabel.implicitWidth)
            implicitHeight: 20
            contentItem: Row {
                id: menuLabel
                spacing: 4
                opacity: mainModel.hasMicrophone ? 1.0 : 0.6
                Icon { name: theme.icon("microphone"); size: 9; color: "#1d1d1f"; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: "microphoneLabel"
                    text: mainModel.microphoneShortName
                    font.pixelSize: 10
                    elide: Text.ElideRight
                    color: "#1d1d1f"
                    anchors.verticalCenter: parent.verticalCenter
                }
                Icon { name: theme.icon("chevron-down"); size: 7; color: "#8e8e93"; anchors.verticalCenter: parent.verticalCenter }
            }
            onClicked: deviceMenu.popup(deviceMenuButton, 0, deviceMenuButton.height)
            Menu {
                id: deviceMenu
                objectName: "microphoneDeviceMenu"
                padding: 4
                background: Rectangle {
                    implicitWidth: 220
                    radius: 10
                    color: Qt.rgba(0.98, 0.98, 0.99, 0.98)
                    border.color: Qt.rgba(0, 0, 0, 0.12)
                }
                Repeater {
                    model: mainModel.microphones
                    MenuItem {
                        objectName: "micRow_" + modelData.uid
                        text: modelData.name
                        // The mark follows the chosen device only: a checkable row would toggle its own
                        // mark off when the chosen device is chosen again.
                        checkable: false
                        indicator: Icon {
                            objectName: "micCheck_" + modelData.uid
                            x: 8
                            anchors.verticalCenter: parent.verticalCenter
                            visible: modelData.selected
                            name: theme.icon("checkmark")
                            size: 12
                            color: theme.accent
                        }
                        leftPadding: 28
                        background: Rectangle {
                            radius: 6
                            color: parent.highlighted ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.15) : "transparent"
                        }
                        onTriggered: mainModel.chooseMicrophone(modelData.uid)
                    }
                }
                MenuItem {
                    visible: mainModel.microphones.length === 0
                    height: visible ? implicitHeight : 0
                    enabled: false
                    text: "No microphones available"
                }
            }
        }
        RowLayout {
            visible: mainModel.microphoneEnabled
            spacing: 4
            Icon { name: mainModel.volumeIcon; size: 10; color: "#6e6e73"; Layout.preferredWidth: 14 }
            Slider {
                objectName: "microphoneVolume"
                from: 0; to: 1
                value: mainModel.microphoneVolume
                onMoved: mainModel.microphoneVolume = value
                Layout.preferredWidth: 50
                implicitHeight: 16
                id: volumeSlider
                // A thin accent track and a small white knob, like the switches.
                background: Rectangle {
                    x: volumeSlider.leftPadding
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    width: volumeSlider.availableWidth
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(0, 0, 0, 0.12)
                    Rectangle {
                        width: volumeSlider.visualPosition * parent.width
                        height: parent.height
                        radius: 1.5
                        color: theme.accent
                    }
                }
                handle: Rectangle {
                    x: volumeSlider.leftPadding + volumeSlider.visualPosition * (volumeSlider.availableWidth - width)
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    width: 11
                    height: 11
                    radius: 5.5
                    color: volumeSlider.pressed ? "#f0f0f0" : "white"
                    border.color: Qt.rgba(0, 0, 0, 0.2)
                }
            }
            Text {
                text: mainModel.volumePercent + "%"
                font.pixelSize: 9
                font.weight: Font.Medium
                font.family: "monospace"
                color: "#6e6e73"
                horizontalAlignment: Text.AlignRight
                Layout.preferredWidth: 26
            }
        }
        Item {
            objectName: "microphoneLevel"
            visible: mainModel.microphoneEnabled
            Layout.preferredWidth: 30
            Layout.preferredHeight: 4
            Rectangle { anchors.fill: parent; radius: 2; color: Qt.rgba(0.5, 0.5, 0.5, 0.2) }
            Rectangle {
                width: parent.width * mainModel.microphoneLevel
                height: parent.height
                radius: 2
                color: mainModel.microphoneLevelColor
                Behavior on width { NumberAnimation { duration: 50 } }
            }
        }
    }
}
