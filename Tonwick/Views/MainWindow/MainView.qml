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
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.topMargin: 20
        anchors.bottomMargin: 16
        spacing: 10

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
            // A line more when both the transcript's file and the speaker labels are spoken of.
            Layout.preferredHeight: mainModel.transcriptNotice.length > 0 && mainModel.speakerNotice.length > 0 ? 45 : 32
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 6
                spacing: 10
                Icon { name: theme.icon("check-circle"); size: 14; color: "#28a745" }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Text {
                        objectName: "savedFileText"
                        text: "Recording saved"
                        font.pixelSize: 11
                        color: "#6e6e73"
                        Layout.fillWidth: true
                        ToolTip.visible: savedHover.hovered
                        ToolTip.text: mainModel.savedFilePath
                        HoverHandler { id: savedHover }
                    }
                    // The transcript is not the file of the recording's name: the file that holds it, in
                    // full on hover.
                    Text {
                        objectName: "transcriptNotice"
                        visible: mainModel.transcriptNotice.length > 0
                        text: mainModel.transcriptNotice
                        font.pixelSize: 10
                        color: "#6e6e73"
                        elide: Text.ElideMiddle
                        Layout.fillWidth: true
                        ToolTip.visible: transcriptHover.hovered
                        ToolTip.text: text
                        ToolTip.delay: 300
                        HoverHandler { id: transcriptHover }
                    }
                    // The transcript went without speaker labels: said here, the reason in full on hover.
                    Text {
                        objectName: "speakerNotice"
                        visible: mainModel.speakerNotice.length > 0
                        text: "No speaker labels: " + mainModel.speakerNotice
                        font.pixelSize: 10
                        color: "#c76a00"
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        ToolTip.visible: noticeHover.hovered
                        ToolTip.text: text
                        ToolTip.delay: 300
                        HoverHandler { id: noticeHover }
                    }
                }
                PushButton {
                    objectName: "revealButton"
                    text: "Show in File Manager"
                    font.pixelSize: 11
                    topPadding: 2
                    bottomPadding: 2
                    leftPadding: 10
                    rightPadding: 10
                    compact: true
                    onClicked: mainModel.revealSavedFile()
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
}
