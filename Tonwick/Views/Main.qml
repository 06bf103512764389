// The main window: the loading view during the first check, the first-run guide while the sound server
// does not answer, then the main window's column. It also holds the floating bar, the error alert and
// the sheets.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "MainWindow"
import "Permissions"
import "RecordingBar"
import "Settings"
import "Components"

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Tonwick"
    visible: true
    readonly property int contentWidth: app.gate === 1 ? 480 : 420
    readonly property int contentHeight: app.gate === 0 ? 380 : app.gate === 1 ? 560 : mainModel.contentHeight
    width: contentWidth
    height: contentHeight
    minimumWidth: contentWidth
    maximumWidth: contentWidth
    minimumHeight: contentHeight
    maximumHeight: contentHeight
    property alias supportSheet: support
    property alias settingsSheet: settings
    property alias errorDialog: errorAlert
    property alias floatingBar: floatingBar

    // Closing the window during a recording leaves the floating bar and the tray item; at rest it ends
    // Tonwick (there is no dock to bring a hidden window back from).
    onClosing: function(close) {
        if (mainModel.isRecording) {
            close.accepted = false
            uiController.switchDisplayMode(0)
        } else {
            Qt.quit()
        }
    }

    Component.onCompleted: {
        uiController.mainWindow = window
        uiController.barWindow = floatingBar
    }

    // The window's background: the window colour under a faint accent gradient from the top-leading to
    // the bottom-trailing corner.
    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }
    background: Rectangle {
        color: systemPalette.window
        clip: true
        Rectangle {
            // A vertical gradient turned by 45 degrees, large enough to cover the window when turned.
            readonly property real side: Math.sqrt(parent.width * parent.width + parent.height * parent.height)
            width: side
            height: side
            anchors.centerIn: parent
            rotation: -45
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.05) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
    }

    // What the window shows comes and goes with a short fade; the guide gives way with a spring.
    component GateFade: NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.InOutQuad }
    LoadingView { anchors.fill: parent; visible: app.gate === 0 }
    Loader {
        id: guideLoader
        anchors.fill: parent
        active: app.gate === 1
        sourceComponent: PermissionRequestView {
            onDismissRequested: app.dismissGuide()
        }
        onLoaded: guideFade.start()
        GateFade { id: guideFade; target: guideLoader.item }
    }
    Loader {
        id: mainLoader
        objectName: "mainLoader"
        anchors.fill: parent
        active: app.gate === 2
        sourceComponent: MainView {
            onSupportRequested: support.open()
            onSettingsRequested: app.openSettings()
        }
        onLoaded: mainArrival.start()
        ParallelAnimation {
            id: mainArrival
            GateFade { target: mainLoader.item }
            SpringAnimation { target: mainLoader.item; property: "scale"; from: 0.97; to: 1; spring: 6; damping: 0.5; epsilon: 0.001 }
        }
    }

    Connections {
        target: app
        function onSettingsRequested() { settings.open() }
    }

    // Start or stop from the keyboard, whichever of Tonwick's windows has the focus (the floating bar and
    // the settings window too); a running recording can always be stopped.
    Shortcut {
        sequence: "Ctrl+R"
        context: Qt.ApplicationShortcut
        enabled: app.gate === 2 && (mainModel.hasSource || mainModel.isRecording) && !mainModel.isBusy
        onActivated: mainModel.toggleRecording()
    }

    AlertDialog {
        id: errorAlert
        objectName: "errorDialog"
        title: mainModel.errorTitle
        message: mainModel.errorMessage
        messageObjectName: "errorText"
        titleObjectName: "errorTitle"
        buttonObjectName: "errorOkButton"
        visible: mainModel.showError
        onAccepted: mainModel.acknowledgeError()
    }

    AlertDialog {
        id: revealAlert
        objectName: "revealFailedDialog"
        title: "Show in File Manager"
        message: mainModel.revealFailure
        messageObjectName: "revealFailedText"
        buttonObjectName: "revealFailedOkButton"
        selectable: true
        visible: mainModel.revealFailure.length > 0 && !mainModel.showError
        onAccepted: mainModel.acknowledgeRevealFailure()
    }

    SupportView { id: support }
    SettingsWindow { id: settings }
    RecordingBarView { id: floatingBar }
}
