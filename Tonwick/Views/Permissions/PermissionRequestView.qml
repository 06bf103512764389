// The first-run guide: the sound server (for applications and the whole system), then the
// microphone, then "All Set!".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Item {
    id: root
    objectName: "onboardingView"
    // The host's dismiss action: what the guide gives way to is the host's business.
    signal dismissRequested()
    Component.onCompleted: onboarding.checkInitialPermissions()

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.1) }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    component Card: Rectangle {
        radius: 20
        color: Qt.rgba(1, 1, 1, 0.7)
        border.color: Qt.rgba(0, 0, 0, 0.06)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        spacing: 0

        ColumnLayout {
            Layout.topMargin: 32
            Layout.bottomMargin: 20
            Layout.alignment: Qt.AlignHCenter
            spacing: 16
            Rectangle {
                width: 80; height: 80; radius: 40
                color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.15)
                Layout.alignment: Qt.AlignHCenter
                Icon { anchors.centerIn: parent; name: theme.icon("waveform"); size: 44; color: theme.accent }
            }
            Text { text: "Welcome to Tonwick"; font.pixelSize: 24; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
            Text { text: "Let's set up a few things to get started"; font.pixelSize: 13; color: "#6e6e73"; Layout.alignment: Qt.AlignHCenter }
        }

        Row {
            objectName: "stepDots"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            spacing: 8
            Repeater {
                model: onboarding.stepCount
                Rectangle {
                    width: 8; height: 8; radius: 4
                    color: index <= onboarding.currentStep ? theme.accent : Qt.rgba(0.5, 0.5, 0.5, 0.3)
                    scale: index === onboarding.currentStep ? 1.3 : 1.0
                    Behavior on scale { SpringAnimation { spring: 4; damping: 0.5 } }
                }
            }
        }

        Card {
            id: permissionCard
            objectName: "permissionCard"
            visible: !onboarding.isDone
            // A new step's card comes in from the trailing edge.
            transform: Translate { id: cardShift }
            readonly property int step: onboarding.currentStep
            onStepChanged: if (!onboarding.isDone) cardArrival.restart()
            ParallelAnimation {
                id: cardArrival
                NumberAnimation { target: cardShift; property: "x"; from: 60; to: 0; duration: 350; easing.type: Easing.OutCubic }
                NumberAnimation { target: permissionCard; property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad }
            }
            Layout.fillWidth: true
            Layout.preferredHeight: cardColumn.implicitHeight + 48
            ColumnLayout {
                id: cardColumn
                anchors.fill: parent
                anchors.margins: 24
                spacing: 14
                Rectangle {
                    width: 64; height: 64; radius: 32
                    color: Qt.rgba(Qt.color(onboarding.colour).r, Qt.color(onboarding.colour).g, Qt.color(onboarding.colour).b, 0.15)
                    Layout.alignment: Qt.AlignHCenter
                    Icon { anchors.centerIn: parent; name: onboarding.icon; size: 28; color: onboarding.colour }
                }
                Text { objectName: "cardTitle"; text: onboarding.title; font.pixelSize: 18; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
                Text {
                    objectName: "cardDescription"
                    text: onboarding.description
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    color: "#6e6e73"
                    Layout.fillWidth: true
                }
                PushButton {
                    objectName: "permissionButton"
                    enabled: !onboarding.isChecking
                    prominent: true
                    Layout.alignment: Qt.AlignHCenter
                    Layout.minimumWidth: 200
                    text: onboarding.isChecking ? "" : onboarding.buttonTitle
                    onClicked: onboarding.requestPermission()
                    BusyIndicator { objectName: "permissionSpinner"; anchors.centerIn: parent; visible: onboarding.isChecking; running: visible; scale: 0.6 }
                }
                Row {
                    visible: onboarding.note.length > 0
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 4
                    Icon { name: theme.icon("exclamation"); size: 12; color: "#ff9500" }
                    Text { text: onboarding.note; font.pixelSize: 11; color: "#ff9500" }
                }
            }
        }

        Card {
            id: completionCard
            objectName: "completionCard"
            visible: onboarding.isDone
            onVisibleChanged: if (visible) completionArrival.restart()
            ParallelAnimation {
                id: completionArrival
                NumberAnimation { target: completionCard; property: "scale"; from: 0.9; to: 1; duration: 350; easing.type: Easing.OutBack }
                NumberAnimation { target: completionCard; property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad }
            }
            Layout.fillWidth: true
            Layout.preferredHeight: doneColumn.implicitHeight + 64
            ColumnLayout {
                id: doneColumn
                anchors.fill: parent
                anchors.margins: 32
                spacing: 20
                Rectangle {
                    width: 80; height: 80; radius: 40
                    color: Qt.rgba(0.16, 0.65, 0.27, 0.15)
                    Layout.alignment: Qt.AlignHCenter
                    Icon { anchors.centerIn: parent; name: theme.icon("check-circle"); size: 44; color: "#28a745" }
                }
                Text { text: "All Set!"; font.pixelSize: 20; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
                Text {
                    text: "Tonwick is ready to record. Select an audio source and hit record to get started."
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    color: "#6e6e73"
                    Layout.fillWidth: true
                }
                // Only dismisses the guide: it starts no recording and leaves the permissions as they are.
                PushButton {
                    objectName: "startRecordingButton"
                    text: "Start Recording"
                    prominent: true
                    Layout.alignment: Qt.AlignHCenter
                    Layout.minimumWidth: 200
                    onClicked: root.dismissRequested()
                }
            }
        }

        Item { Layout.fillHeight: true }

        PushButton {
            objectName: "skipButton"
            visible: onboarding.offersSkip
            text: "Skip for Now"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 24
            onClicked: onboarding.skip()
        }
    }
}
