// The support sheet: two donation links, a thank-you line, the update check and "Close".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Popup {
    id: sheet
    objectName: "supportSheet"
    modal: true
    width: 360
    padding: 32
    anchors.centerIn: Overlay.overlay
    background: Rectangle { radius: 14; color: "#fbfbfd"; border.color: Qt.rgba(0, 0, 0, 0.12) }

    component LinkButton: AbstractButton {
        id: link
        property string title
        property string subtitle
        property string iconKey
        property color tint
        property string url
        hoverEnabled: true
        Layout.fillWidth: true
        implicitHeight: 60
        onClicked: app.openUrl(url)
        background: Rectangle {
            radius: 12
            color: Qt.rgba(1, 1, 1, 0.8)
            border.width: 1
            border.color: link.hovered ? Qt.rgba(link.tint.r, link.tint.g, link.tint.b, 0.4) : "transparent"
        }
        padding: 12
        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                radius: 8
                color: Qt.rgba(link.tint.r, link.tint.g, link.tint.b, 0.12)
                Icon { anchors.centerIn: parent; name: theme.icon(link.iconKey); size: 20; color: link.tint }
            }
            // Both buttons' texts start at the same edge: the column takes all the room between the
            // icon square and the arrow, whatever its texts' widths.
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Text { text: link.title; font.pixelSize: 14; font.weight: Font.Medium; color: "#1d1d1f"; Layout.fillWidth: true }
                Text { text: link.subtitle; font.pixelSize: 11; color: "#6e6e73"; Layout.fillWidth: true }
            }
            Icon { name: theme.icon("arrow-up-right"); size: 12; color: "#aeaeb2" }
        }
    }

    contentItem: ColumnLayout {
        spacing: 24
        ColumnLayout {
            spacing: 8
            Layout.fillWidth: true
            Icon { name: theme.icon("heart-circle"); size: 48; color: "#ff2d87"; Layout.alignment: Qt.AlignHCenter }
            Text { text: "Support Tonwick"; font.pixelSize: 20; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
            Text {
                text: "If you enjoy using Tonwick, consider supporting its development."
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 13
                color: "#6e6e73"
                Layout.fillWidth: true
            }
        }
        ColumnLayout {
            spacing: 12
            Layout.fillWidth: true
            LinkButton { title: "Buy me a coffee"; subtitle: "One-time donation"; iconKey: "cup"; tint: "#e0a800"; url: "https://buymeacoffee.com/tonwick" }
            LinkButton { title: "PayPal"; subtitle: "One-time or recurring donation"; iconKey: "card"; tint: "#0a66d8"; url: "https://paypal.me/tonwick" }
        }
        Text { text: "Thank you for your support!"; font.pixelSize: 12; color: "#6e6e73"; Layout.alignment: Qt.AlignHCenter }
        Text {
            objectName: "updateMessage"
            visible: updates.message.length > 0
            text: updates.message
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 11
            color: "#6e6e73"
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            PushButton {
                objectName: "checkUpdatesButton"
                text: "Check for Updates..."
                enabled: updates.canCheckForUpdates
                onClicked: updates.checkForUpdates()
            }
            PushButton { objectName: "closeSupport"; text: "Close"; prominent: true; onClicked: sheet.close() }
        }
    }
}
