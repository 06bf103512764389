// The wide button showing what will be recorded; a click opens the list of sources with a search field.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../Components"

Item {
    id: root
    property alias popupOpen: popup.visible

    AbstractButton {
        id: button
        objectName: "sourcePickerButton"
        anchors.fill: parent
        hoverEnabled: true
        scale: hovered ? 1.02 : 1.0
        Behavior on scale { NumberAnimation { duration: 150 } }
        Accessible.name: "Audio Source"
        Accessible.description: mainModel.hasSource ? mainModel.sourceTitle : "None selected"
        onClicked: popup.visible ? popup.close() : popup.open()

        leftPadding: 16
        rightPadding: 16
        topPadding: 8
        bottomPadding: 8
        contentItem: RowLayout {
            spacing: 12
            Image {
                source: mainModel.sourceIcon
                sourceSize: Qt.size(72, 72)
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                fillMode: Image.PreserveAspectFit
                opacity: mainModel.hasSource ? 0.85 : 0.35
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    objectName: "sourceTitle"
                    text: mainModel.sourceTitle
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: mainModel.hasSource ? "#1d1d1f" : "#6e6e73"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    visible: mainModel.hasSource
                    text: mainModel.sourceTypeLabel
                    font.pixelSize: 11
                    color: "#8e8e93"
                }
            }
            Icon {
                name: theme.icon("chevron-down")
                size: 12
                color: "#8e8e93"
                rotation: popup.visible ? 180 : 0
                Behavior on rotation { SpringAnimation { spring: 4; damping: 0.5 } }
            }
        }
    }

    component SectionHeader: Rectangle {
        property string title
        property string icon
        width: parent ? parent.width : 0
        height: 26
        color: Qt.rgba(0.96, 0.96, 0.97, 0.95)
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            spacing: 6
            Icon { name: theme.icon(icon); size: 10; color: "#6e6e73"; anchors.verticalCenter: parent.verticalCenter }
            Text { text: title; font.pixelSize: 11; font.weight: Font.DemiBold; color: "#6e6e73" }
        }
    }

    component SourceRow: AbstractButton {
        id: sourceRow
        property var source
        property bool isSelected: source && source.id === mainModel.sourceId
        objectName: "sourceRow_" + (source ? source.id : "")
        width: parent ? parent.width : 0
        height: 44
        hoverEnabled: true
        onClicked: {
            mainModel.chooseSource(source.id)
            popup.close()
        }
        background: Rectangle {
            radius: 8
            color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b,
                           sourceRow.isSelected ? 0.15 : (sourceRow.hovered ? 0.08 : 0))
        }
        leftPadding: 12
        rightPadding: 12
        topPadding: 6
        bottomPadding: 6
        contentItem: RowLayout {
            spacing: 12
            Image {
                source: sourceRow.source ? sourceRow.source.icon : ""
                sourceSize: Qt.size(56, 56)
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                fillMode: Image.PreserveAspectFit
                opacity: 0.85
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    text: sourceRow.source ? sourceRow.source.name : ""
                    font.pixelSize: 13
                    color: "#1d1d1f"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    text: sourceRow.source ? sourceRow.source.typeLabel : ""
                    font.pixelSize: 10
                    color: "#8e8e93"
                }
            }
            Icon {
                visible: sourceRow.isSelected
                name: theme.icon("check-circle")
                size: 16
                color: theme.accent
            }
        }
    }

    Popup {
        id: popup
        objectName: "sourcePopup"
        y: root.height + 6
        x: (root.width - width) / 2
        width: 320
        // Never taller than the room below the button: the list shrinks, the footer stays.
        height: Math.min(implicitHeight, Overlay.overlay ? Overlay.overlay.height - root.mapToItem(null, 0, root.height).y - 12 : implicitHeight)
        padding: 0
        modal: false
        focus: true
        // A press on the picker's own button is left to the button, whose click closes the list; closing
        // it on that press already would let the same click open it again.
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        onOpened: search.text = ""
        background: Rectangle {
            radius: 12
            color: Qt.rgba(0.98, 0.98, 0.99, 0.98)
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }
        contentItem: ColumnLayout {
            spacing: 0
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 40
                color: Qt.rgba(0.5, 0.5, 0.5, 0.1)
                radius: 12
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 12
                    Icon { name: theme.icon("search"); size: 13; color: "#6e6e73" }
                    TextField {
                        id: search
                        objectName: "sourceSearch"
                        placeholderText: "Search sources..."
                        background: null
                        Layout.fillWidth: true
                        onTextChanged: mainModel.searchText = text
                    }
                    AbstractButton {
                        visible: search.text.length > 0
                        contentItem: Icon { name: theme.icon("clear"); size: 13; color: "#aeaeb2" }
                        onClicked: search.text = ""
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
            ListView {
                id: list
                objectName: "sourceList"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(350, contentHeight + 16)
                Layout.fillHeight: true
                Layout.minimumHeight: 60
                Layout.margins: 8
                clip: true
                spacing: 4
                model: [{ "section": "System" }, mainModel.systemAudio]
                    .concat(mainModel.applications.length > 0 ? [{ "section": "Applications" }] : [])
                    .concat(mainModel.applications)
                ScrollBar.vertical: ScrollBar {}
                delegate: Item {
                    required property var modelData
                    readonly property bool isHeader: modelData.section !== undefined
                    width: ListView.view.width
                    height: isHeader ? header.height : row.height
                    SectionHeader {
                        id: header
                        visible: parent.isHeader
                        title: parent.isHeader ? parent.modelData.section : ""
                        icon: title === "System" ? "speaker" : "grid"
                    }
                    SourceRow {
                        id: row
                        visible: !parent.isHeader
                        source: parent.isHeader ? null : parent.modelData
                    }
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 8
                Row {
                    spacing: 4
                    Icon { name: theme.icon("info"); size: 10; color: "#aeaeb2" }
                    Text { text: "Only running apps with audio appear here"; font.pixelSize: 10; color: "#aeaeb2" }
                }
                RowLayout {
                    Layout.fillWidth: true
                    AbstractButton {
                        objectName: "refreshSources"
                        onClicked: mainModel.refreshSources()
                        contentItem: Row {
                            spacing: 4
                            Icon { name: theme.icon("refresh"); size: 11; color: "#6e6e73" }
                            Text { text: "Refresh"; font.pixelSize: 11; color: "#6e6e73" }
                        }
                    }
                    Item { Layout.fillWidth: true }
                    BusyIndicator {
                        visible: mainModel.isRefreshing
                        running: visible
                        implicitWidth: 16
                        implicitHeight: 16
                    }
                }
            }
        }
    }
}
