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

    // The window's background: the window colour under a faint accent gradient.
    background: Rectangle {
        color: "#ececf0"
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.08) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
    }

    LoadingView { anchors.fill: parent; visible: app.gate === 0 }
    Loader {
        anchors.fill: parent
        active: app.gate === 1
        sourceComponent: PermissionRequestView {
            onDismissRequested: app.dismissGuide()
        }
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
    }

    Connections {
        target: app
        function onSettingsRequested() { settings.open() }
    }

    // Start or stop from the keyboard; a running recording can always be stopped.
    Shortcut {
        sequence: "Ctrl+R"
        enabled: app.gate === 2 && (mainModel.hasSource || mainModel.isRecording) && !mainModel.isBusy
        onActivated: mainModel.toggleRecording()
    }

    Dialog {
        id: errorAlert
        objectName: "errorDialog"
        title: "Recording Error"
        modal: true
        visible: mainModel.showError
        anchors.centerIn: Overlay.overlay
        width: 320
        closePolicy: Popup.NoAutoClose
        contentItem: Text {
            objectName: "errorText"
            text: mainModel.errorMessage
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: "#1d1d1f"
        }
        footer: DialogButtonBox {
            Button {
                objectName: "errorOkButton"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        onAccepted: mainModel.acknowledgeError()
    }

    SupportView { id: support }
    SettingsWindow { id: settings }
    RecordingBarView { id: floatingBar }
}
