// The main window's column of cards: source, microphone, levels, live transcription, label, record
// button and timer, quick settings, and the last saved file.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"
import "../SourcePicker"

Item {
    id: root
    objectName: "mainView"
    signal supportRequested()
    signal settingsRequested()
    property alias sourcePicker: picker

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        HeaderView {
            visible: !mainModel.isRecording
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            onSupportRequested: root.supportRequested()
        }
        RecordingHeaderView {
            visible: mainModel.isRecording
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            Layout.leftMargin: 4
            Layout.rightMargin: 4
        }
        GlassCard {
            radius: 30
            interactive: true
            hovered: pickerHover.hovered
            Layout.fillWidth: true
            Layout.preferredHeight: 60
            HoverHandler { id: pickerHover }
            SourcePickerView { id: picker; anchors.fill: parent }
        }
        GlassCard {
            objectName: "microphoneStrip"
            visible: mainModel.showsMicrophoneStrip
            radius: 12
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            MicrophoneInputSection { anchors.fill: parent }
        }
        GlassCard {
            objectName: "levelCard"
            radius: 12
            tint: mainModel.levelTint
            hasTint: mainModel.hasLevelTint
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            LevelMeter {
                anchors.fill: parent
                leftLevel: mainModel.leftLevel
                rightLevel: mainModel.rightLevel
            }
        }
        GlassCard {
            radius: 12
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            TranscriptionToggleSection { anchors.fill: parent }
        }
        GlassCard {
            visible: !mainModel.isRecording
            radius: 10
            Layout.fillWidth: true
            Layout.preferredHeight: 28
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                Icon { name: theme.icon("tag"); size: 12; color: "#8e8e93" }
                TextField {
                    objectName: "labelField"
                    placeholderText: "Custom label (optional)"
                    text: mainModel.customLabel
                    onTextEdited: mainModel.customLabel = text
                    font.pixelSize: 12
                    background: null
                    padding: 0
                    Layout.fillWidth: true
                }
            }
        }
        RowLayout {
            spacing: 32
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredHeight: 80
            RecordButton {
                isRecording: mainModel.isRecording
                enabled: mainModel.recordEnabled
                onClicked: mainModel.toggleRecording()
            }
            GlassCard {
                radius: 10
                Layout.preferredWidth: timer.implicitWidth
                Layout.preferredHeight: timer.implicitHeight
                TimerDisplay {
                    id: timer
                    anchors.fill: parent
                    isRecording: mainModel.isRecording
                    time: mainModel.formattedTime
                }
            }
        }
        GlassCard {
            radius: 12
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            QuickSettingsBar {
                anchors.fill: parent
                onSettingsRequested: root.settingsRequested()
            }
        }
        GlassCard {
            objectName: "savedFileRow"
            visible: mainModel.hasSavedFile
            radius: 10
            tint: "green"
            hasTint: true
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 12
                Icon { name: theme.icon("check-circle"); size: 14; color: "#28a745" }
                Text {
                    objectName: "savedFileText"
                    text: mainModel.savedFileText
                    elide: Text.ElideRight
                    font.pixelSize: 11
                    color: "#6e6e73"
                    Layout.fillWidth: true
                    ToolTip.visible: savedHover.hovered
                    ToolTip.text: mainModel.savedFilePath
                    HoverHandler { id: savedHover }
                }
                Button {
                    objectName: "revealButton"
                    text: "Show in File Manager"
                    font.pixelSize: 11
                    implicitHeight: 24
                    onClicked: mainModel.revealSavedFile()
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
