// Tonwick's alert: a rounded card over the window with a bold title, the message and one button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: alert
    property string message
    property string buttonText: "OK"
    property string buttonObjectName: "alertOkButton"
    property string messageObjectName: "alertText"
    property string titleObjectName: "alertTitle"
    // The message can be selected and copied (a path, for instance).
    property bool selectable: false
    modal: true
    anchors.centerIn: Overlay.overlay
    width: 320
    padding: 20
    topPadding: 20
    closePolicy: Popup.NoAutoClose
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.18) }
    background: Rectangle {
        radius: 14
        color: Qt.rgba(0.98, 0.98, 0.99, 1)
        border.color: Qt.rgba(0, 0, 0, 0.1)
    }
    header: Text {
        objectName: alert.titleObjectName
        text: alert.title
        topPadding: 20
        leftPadding: 20
        rightPadding: 20
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: "#1d1d1f"
    }
    contentItem: TextEdit {
        objectName: alert.messageObjectName
        text: alert.message
        readOnly: true
        selectByMouse: alert.selectable
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: "#3a3a3c"
    }
    footer: Item {
        implicitHeight: okButton.implicitHeight + 20
        PushButton {
            id: okButton
            objectName: alert.buttonObjectName
            prominent: true
            text: alert.buttonText
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.top: parent.top
            onClicked: alert.accept()
        }
    }
}
