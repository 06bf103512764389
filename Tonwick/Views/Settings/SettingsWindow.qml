// The settings window: quality, output, transcription, advanced, updates and about. Every control
// writes at once through settingsModel or the transcription service; Close and Escape close it. Each
// opening starts afresh on the first tab, and its controls wear the application's own look.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import "../Components"

Window {
    id: settingsWindow
    objectName: "settingsWindow"
    title: "Tonwick Settings"
    width: 580
    height: 680
    minimumWidth: 560
    minimumHeight: 460
    color: "#ececf0"
    property alias currentTab: tabs.currentIndex
    readonly property var service: settingsModel.transcription
    readonly property bool recording: settingsModel.recording
    // The last dialog that could not open, and why (a missing part of Qt's dialogs).
    property string dialogProblem: ""

    // Every opening starts on the Quality tab with each tab's state renewed.
    signal opened()
    function open() {
        tabs.currentIndex = 0
        dialogProblem = ""
        settingsModel.windowOpened()
        opened()
        show()
        raise()
        requestActivate()
    }

    // Qt's own file dialogs list folders with Qt.labs.folderlistmodel; without it they cannot open (and
    // the file dialog would take the program down). Opens the dialog, or says what is missing.
    function dialogsCanOpen() {
        try {
            const probe = Qt.createQmlObject("import Qt.labs.folderlistmodel; FolderListModel {}", settingsWindow, "probe")
            probe.destroy()
        } catch (e) {
            dialogProblem = "The file chooser cannot open: the Qt module Qt.labs.folderlistmodel is missing. " +
                            "Install the Debian package qml6-module-qt-labs-folderlistmodel."
            console.warn(dialogProblem)
            return false
        }
        dialogProblem = ""
        return true
    }
    function openDialog(dialog) {
        if (dialogsCanOpen())
            dialog.open()
    }
    // The audio file dialog is made anew for every choice: a dialog used before keeps the file it returned
    // last, which its list no longer highlights, and would return it again.
    function openAudioDialog() {
        if (!dialogsCanOpen())
            return
        audioDialogComponent.createObject(settingsWindow, { currentFolder: settingsModel.audioFolderUrl }).open()
    }

    function named(colour) {
        return ({ "blue": "#007aff", "purple": "#af52de", "orange": "#ff9500", "green": "#34c759",
                  "gray": "#8e8e93", "red": "#ff3b30" })[colour] || colour
    }

    Shortcut { sequence: "Escape"; onActivated: settingsWindow.close() }

    // The window's background: the main window's colour under a faint accent gradient.
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0; color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.08) }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    // --- The application's look for the standard controls ---
    component ThemedButton: Button {
        id: themedButton
        property bool prominent: false
        hoverEnabled: true
        font.pixelSize: 12
        leftPadding: 12
        rightPadding: 12
        topPadding: 5
        bottomPadding: 5
        opacity: enabled ? 1 : 0.45
        background: Rectangle {
            implicitHeight: 26
            radius: 7
            color: themedButton.prominent
                   ? (themedButton.down ? Qt.darker(theme.accent, 1.15) : themedButton.hovered ? Qt.lighter(theme.accent, 1.08) : theme.accent)
                   : (themedButton.down ? "#e4e4ea" : themedButton.hovered ? "#f7f7fa" : "#ffffff")
            border.width: themedButton.prominent ? 0 : 1
            border.color: Qt.rgba(0, 0, 0, 0.14)
        }
        contentItem: Text {
            text: themedButton.text
            font: themedButton.font
            color: themedButton.prominent ? "#ffffff" : "#1d1d1f"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    component ThemedField: TextField {
        id: themedField
        font.pixelSize: 12
        color: "#1d1d1f"
        placeholderTextColor: "#8e8e93"
        selectionColor: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.35)
        leftPadding: 8
        rightPadding: 8
        background: Rectangle {
            implicitHeight: 28
            radius: 7
            color: "#ffffff"
            border.width: themedField.activeFocus ? 2 : 1
            border.color: themedField.activeFocus ? theme.accent : Qt.rgba(0, 0, 0, 0.14)
        }
    }
    component ThemedCombo: ComboBox {
        id: themedCombo
        font.pixelSize: 12
        background: Rectangle {
            implicitHeight: 28
            radius: 7
            color: themedCombo.down ? "#e4e4ea" : "#ffffff"
            border.width: themedCombo.visualFocus ? 2 : 1
            border.color: themedCombo.visualFocus ? theme.accent : Qt.rgba(0, 0, 0, 0.14)
        }
        indicator: Icon {
            x: themedCombo.width - width - 8
            y: (themedCombo.height - height) / 2
            name: theme.icon("chevron-down")
            size: 10
            color: "#6e6e73"
        }
        contentItem: Text {
            leftPadding: 8
            rightPadding: 22
            text: themedCombo.displayText
            font: themedCombo.font
            color: "#1d1d1f"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    component ThemedSwitch: Switch {
        id: themedSwitch
        font.pixelSize: 12
        indicator: Rectangle {
            implicitWidth: 36
            implicitHeight: 20
            x: themedSwitch.text.length > 0 ? themedSwitch.leftPadding : (themedSwitch.width - width) / 2
            y: (themedSwitch.height - height) / 2
            radius: 10
            color: themedSwitch.checked ? theme.accent : "#d1d1d6"
            opacity: themedSwitch.enabled ? 1 : 0.5
            Rectangle {
                x: themedSwitch.checked ? parent.width - width - 2 : 2
                y: 2
                width: 16
                height: 16
                radius: 8
                color: "#ffffff"
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
        contentItem: Text {
            leftPadding: themedSwitch.indicator.width + themedSwitch.spacing
            text: themedSwitch.text
            font: themedSwitch.font
            color: "#1d1d1f"
            verticalAlignment: Text.AlignVCenter
        }
    }
    component ThemedSpinBox: SpinBox {
        id: themedSpin
        font.pixelSize: 12
        implicitWidth: 120
        background: Rectangle {
            implicitHeight: 28
            radius: 7
            color: "#ffffff"
            border.color: Qt.rgba(0, 0, 0, 0.14)
        }
        contentItem: Text {
            text: themedSpin.displayText
            font: themedSpin.font
            color: "#1d1d1f"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        down.indicator: Rectangle {
            x: 0
            height: themedSpin.height
            implicitWidth: 28
            radius: 7
            color: themedSpin.down.pressed ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.2) : "transparent"
            Text { anchors.centerIn: parent; text: "\u2212"; font.pixelSize: 14; color: themedSpin.value > themedSpin.from ? theme.accent : "#c7c7cc" }
        }
        up.indicator: Rectangle {
            x: themedSpin.width - width
            height: themedSpin.height
            implicitWidth: 28
            radius: 7
            color: themedSpin.up.pressed ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.2) : "transparent"
            Text { anchors.centerIn: parent; text: "+"; font.pixelSize: 14; color: themedSpin.value < themedSpin.to ? theme.accent : "#c7c7cc" }
        }
    }
    component ThemedSlider: Slider {
        id: themedSlider
        background: Rectangle {
            x: themedSlider.leftPadding
            y: themedSlider.topPadding + themedSlider.availableHeight / 2 - height / 2
            implicitWidth: 200
            implicitHeight: 4
            width: themedSlider.availableWidth
            height: 4
            radius: 2
            color: "#d1d1d6"
            Rectangle {
                width: themedSlider.visualPosition * parent.width
                height: parent.height
                radius: 2
                color: theme.accent
            }
        }
        handle: Rectangle {
            x: themedSlider.leftPadding + themedSlider.visualPosition * (themedSlider.availableWidth - width)
            y: themedSlider.topPadding + themedSlider.availableHeight / 2 - height / 2
            implicitWidth: 18
            implicitHeight: 18
            radius: 9
            color: themedSlider.pressed ? "#f0f0f5" : "#ffffff"
            border.color: Qt.rgba(0, 0, 0, 0.2)
        }
    }
    component Spinner: BusyIndicator {
        id: spinner
        implicitWidth: 16
        implicitHeight: 16
        padding: 0
        contentItem: Item {
            RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: spinner.running && spinner.visible }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.25)
            }
            Rectangle {
                width: 4
                height: 4
                radius: 2
                x: parent.width / 2 - 2
                color: theme.accent
            }
        }
    }

    component Heading: Text { font.pixelSize: 20; font.weight: Font.DemiBold; color: "#1d1d1f" }
    component Caption: Text {
        font.pixelSize: 11
        color: "#6e6e73"
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Qt.rgba(0, 0, 0, 0.1) }
    component Box: GroupBox {
        id: box
        Layout.fillWidth: true
        topPadding: title.length > 0 ? 34 : 12
        leftPadding: 14
        rightPadding: 14
        bottomPadding: 12
        label: Text {
            x: box.leftPadding
            y: 10
            text: box.title
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: "#3a3a3c"
        }
        background: Rectangle {
            radius: 12
            color: Qt.rgba(1, 1, 1, 0.72)
            border.color: Qt.rgba(0, 0, 0, 0.06)
        }
    }
    component Page: ScrollView {
        id: page
        default property alias content: column.data
        contentWidth: availableWidth
        // The page's margins belong to its scrolled content: the last row scrolls fully into view.
        contentHeight: column.implicitHeight + 48
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        ColumnLayout {
            id: column
            width: page.availableWidth - 48
            x: 24
            y: 24
            spacing: 20
        }
    }

    component SettingsTab: TabButton {
        id: tab
        property string iconKey
        hoverEnabled: true
        implicitHeight: 52
        background: Rectangle {
            color: tab.hovered && !tab.checked ? Qt.rgba(0, 0, 0, 0.03) : "transparent"
            Rectangle {
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                width: parent.width - 16
                height: 2
                radius: 1
                color: theme.accent
                visible: tab.checked
            }
        }
        contentItem: ColumnLayout {
            spacing: 3
            Icon {
                name: theme.icon(tab.iconKey)
                size: 16
                color: tab.checked ? theme.accent : "#6e6e73"
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                text: tab.text
                font.pixelSize: 11
                font.weight: tab.checked ? Font.DemiBold : Font.Normal
                color: tab.checked ? theme.accent : "#3a3a3c"
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.fillWidth: true
            background: Rectangle { color: Qt.rgba(1, 1, 1, 0.55) }
            Repeater {
                model: [
                    { title: "Quality", icon: "waveform" },
                    { title: "Output", icon: "folder" },
                    { title: "Transcription", icon: "text-bubble" },
                    { title: "Advanced", icon: "sliders" },
                    { title: "Updates", icon: "refresh" },
                    { title: "About", icon: "info" }
                ]
                SettingsTab { objectName: "settingsTab_" + modelData.title; text: modelData.title; iconKey: modelData.icon }
            }
        }
        Divider {}
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            QualityTab {}
            OutputTab {}
            TranscriptionTab {}
            AdvancedTab {}
            UpdatesTab {}
            AboutTab {}
        }
        Divider {}
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Item { Layout.fillWidth: true }
            ThemedButton {
                objectName: "settingsCloseButton"
                text: "Close"
                onClicked: settingsWindow.close()
            }
        }
    }

    // --- Quality ---
    component QualityTab: Page {
        Heading { text: "Recording Quality" }
        GridLayout {
            columns: 2
            columnSpacing: 12
            rowSpacing: 12
            Layout.fillWidth: true
            Repeater {
                model: settingsModel.presets
                AbstractButton {
                    id: card
                    objectName: "presetCard_" + modelData.raw
                    readonly property bool selected: settingsModel.selectedPreset === modelData.raw
                    readonly property color tint: settingsWindow.named(modelData.colour)
                    Layout.fillWidth: true
                    Layout.preferredWidth: 10
                    hoverEnabled: true
                    scale: hovered ? 1.02 : 1
                    Behavior on scale { SpringAnimation { spring: 5; damping: 0.7 } }
                    onClicked: settingsModel.selectedPreset = modelData.raw
                    padding: 16
                    background: Rectangle {
                        radius: 12
                        color: card.selected ? Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, 0.15)
                                             : Qt.rgba(0.56, 0.56, 0.58, 0.08)
                        border.width: 2
                        border.color: card.selected ? theme.accent : "transparent"
                    }
                    contentItem: ColumnLayout {
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            Icon { name: theme.icon(modelData.symbol); color: card.tint; size: 20 }
                            Item { Layout.fillWidth: true }
                            Icon {
                                objectName: "presetCheck_" + modelData.raw
                                visible: card.selected
                                name: theme.icon("check-circle")
                                color: theme.accent
                                size: 18
                            }
                        }
                        Text { text: modelData.name; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                        Text {
                            text: modelData.summary
                            font.pixelSize: 11
                            color: "#6e6e73"
                            wrapMode: Text.WordWrap
                            maximumLineCount: 2
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
        Divider {}
        Loader {
            Layout.fillWidth: true
            sourceComponent: settingsModel.selectedPreset === "custom" ? customEditor : summary
        }
    }

    Component {
        id: summary
        Rectangle {
            objectName: "formatSummary"
            implicitHeight: summaryColumn.implicitHeight + 32
            radius: 10
            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
            ColumnLayout {
                id: summaryColumn
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                Text { objectName: "summaryTitle"; text: "Current Settings"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                RowLayout {
                    spacing: 16
                    Repeater {
                        model: settingsModel.badges
                        ColumnLayout {
                            Layout.minimumWidth: 70
                            spacing: 4
                            Icon { name: modelData.icon; color: "#8e8e93"; size: 16; Layout.alignment: Qt.AlignHCenter }
                            Text { text: modelData.value; objectName: "badge_" + index; font.pixelSize: 11; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
                            Text { text: modelData.label; font.pixelSize: 9; color: "#8e8e93"; Layout.alignment: Qt.AlignHCenter }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: customEditor
        Rectangle {
            objectName: "customEditor"
            implicitHeight: editorColumn.implicitHeight + 32
            radius: 10
            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
            Component.onCompleted: settingsModel.loadPickers()
            ColumnLayout {
                id: editorColumn
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                Text { text: "Custom Settings"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "#1d1d1f" }
                GridLayout {
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 10
                    Text { text: "Format"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    Segments {
                        objectName: "formatPicker"
                        items: ["WAV", "FLAC", "M4A"]
                        current: settingsModel.pickerFormat
                        onPicked: (i) => settingsModel.choose("format", i)
                    }
                    Text { text: "Sample Rate"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    RowLayout {
                        spacing: 8
                        ThemedCombo {
                            objectName: "ratePicker"
                            Layout.preferredWidth: 100
                            model: settingsModel.rateItems
                            currentIndex: settingsModel.pickerRate
                            onActivated: (i) => settingsModel.choose("rate", i)
                            delegate: ItemDelegate {
                                objectName: "rateItem_" + index
                                required property string modelData
                                required property int index
                                width: ListView.view ? ListView.view.width : implicitWidth
                                text: modelData
                                highlighted: index === settingsModel.pickerRate
                            }
                        }
                        Icon {
                            visible: settingsModel.rateWarning.length > 0
                            name: "exclamation"
                            color: "#ff9500"
                            ToolTip.visible: warnArea.containsMouse
                            ToolTip.text: settingsModel.rateWarning
                            MouseArea { id: warnArea; anchors.fill: parent; hoverEnabled: true }
                        }
                    }
                    Text { text: "Bit Depth"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight; visible: settingsModel.pickerFormat !== 2 }
                    Segments {
                        objectName: "depthPicker"
                        visible: settingsModel.pickerFormat !== 2
                        items: ["16-bit", "24-bit", "32-bit"]
                        current: settingsModel.pickerDepth
                        onPicked: (i) => settingsModel.choose("depth", i)
                    }
                    Text { text: "Channels"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    Segments {
                        objectName: "channelsPicker"
                        items: ["Mono", "Stereo"]
                        current: settingsModel.pickerChannels
                        onPicked: (i) => settingsModel.choose("channels", i)
                    }
                }
                Caption {
                    objectName: "formatNote"
                    visible: settingsModel.formatNote.length > 0
                    text: settingsModel.formatNote
                    color: "#c93400"
                }
            }
        }
    }

    // A segmented control: one capsule of items, the current one filled with the accent colour.
    component Segments: Rectangle {
        id: seg
        property var items: []
        property int current: 0
        signal picked(int index)
        implicitWidth: segRow.implicitWidth + 4
        implicitHeight: 26
        radius: 7
        color: Qt.rgba(0.46, 0.46, 0.5, 0.12)
        RowLayout {
            id: segRow
            anchors.fill: parent
            anchors.margins: 2
            spacing: 0
            Repeater {
                model: seg.items
                AbstractButton {
                    id: segment
                    objectName: seg.objectName + "_" + index
                    readonly property bool chosen: index === seg.current
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    hoverEnabled: true
                    onClicked: if (index !== seg.current) seg.picked(index)
                    background: Rectangle {
                        radius: 5
                        color: segment.chosen ? theme.accent : segment.hovered ? Qt.rgba(1, 1, 1, 0.6) : "transparent"
                    }
                    contentItem: Text {
                        leftPadding: 10
                        rightPadding: 10
                        text: modelData
                        font.pixelSize: 11
                        font.weight: segment.chosen ? Font.DemiBold : Font.Normal
                        color: segment.chosen ? "#ffffff" : "#1d1d1f"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }

    // --- Output ---
    component OutputTab: Page {
        id: outputTab
        // The example's clock: the name shows the time of now, not of the tab's creation.
        property date now: new Date()
        Timer {
            interval: 1000
            repeat: true
            running: outputTab.visible && settingsWindow.visible
            triggeredOnStart: true
            onTriggered: outputTab.now = new Date()
        }
        Heading { text: "Output Settings" }
        Box {
            title: "Save Location"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    Icon { name: theme.icon("folder"); color: "#8e8e93"; size: 16 }
                    Text {
                        objectName: "outputPath"
                        text: settingsModel.outputPath.length > 0 ? settingsModel.outputPath : "Default (Downloads)"
                        elide: Text.ElideMiddle
                        font.pixelSize: 13
                        color: "#1d1d1f"
                        Layout.fillWidth: true
                        ToolTip.visible: pathHover.hovered
                        ToolTip.text: text
                        HoverHandler { id: pathHover }
                    }
                    ThemedButton {
                        objectName: "chooseFolderButton"
                        text: "Choose..."
                        onClicked: {
                            folderDialog.currentFolder = settingsModel.outputFolderUrl
                            settingsWindow.openDialog(folderDialog)
                        }
                    }
                }
                Caption { text: "Recordings will be saved to this folder" }
                RowLayout {
                    visible: settingsModel.outputError.length > 0
                    Layout.fillWidth: true
                    Icon { name: "exclamation"; color: "#ff3b30"; Layout.alignment: Qt.AlignTop }
                    Caption { objectName: "outputError"; text: settingsModel.outputError; color: "#ff3b30" }
                }
                Caption {
                    objectName: "dialogProblem"
                    visible: settingsWindow.dialogProblem.length > 0
                    text: settingsWindow.dialogProblem
                    color: "#ff3b30"
                }
            }
        }
        Box {
            title: "Filename Format"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                ThemedField {
                    id: templateField
                    objectName: "templateField"
                    placeholderText: "Template"
                    text: settingsModel.filenameTemplate
                    onTextEdited: settingsModel.filenameTemplate = text
                    Layout.fillWidth: true
                }
                RowLayout {
                    spacing: 8
                    Repeater {
                        model: [
                            { tag: "{date}", description: "Date" },
                            { tag: "{time}", description: "Time" },
                            { tag: "{source}", description: "Source name" },
                            { tag: "{preset}", description: "Quality preset" }
                        ]
                        AbstractButton {
                            id: chip
                            objectName: "chip_" + modelData.description
                            hoverEnabled: true
                            leftPadding: 6
                            rightPadding: 6
                            topPadding: 3
                            bottomPadding: 3
                            ToolTip.visible: hovered
                            ToolTip.delay: 300
                            ToolTip.text: modelData.description
                            onClicked: settingsModel.copyToClipboard(modelData.tag)
                            background: Rectangle {
                                radius: 4
                                color: Qt.rgba(theme.accent.r, theme.accent.g, theme.accent.b, chip.hovered ? 0.25 : 0.15)
                            }
                            contentItem: Text {
                                text: modelData.tag
                                font.pixelSize: 10
                                font.family: "monospace"
                                color: "#1d1d1f"
                            }
                        }
                    }
                }
                Caption { text: "Recordings are named by this template. {source} is the label typed in the main window, or else the source's name; a click on a placeholder copies it." }
                Caption {
                    objectName: "exampleName"
                    // Follows the template, the clock and the current format.
                    text: {
                        settingsModel.selectedPreset
                        outputTab.now
                        return settingsModel.exampleName(templateField.text)
                    }
                }
            }
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: "Select a folder to save recordings"
        acceptLabel: "Choose"
        onAccepted: settingsModel.setOutputFolder(selectedFolder.toString())
    }

    // --- Transcription ---
    component TranscriptionTab: Page {
        // The model list is read again whenever the tab comes into view: a model placed or fetched
        // elsewhere shows at once.
        onVisibleChanged: if (visible) settingsModel.loadModels()
        Heading { text: "Transcription Settings" }
        Caption {
            visible: !settingsWindow.service
            text: "Transcription is not available in this build."
        }
        Loader {
            Layout.fillWidth: true
            active: !!settingsWindow.service
            sourceComponent: TranscriptionContent {}
        }
    }

    Component {
        id: audioDialogComponent
        FileDialog {
            objectName: "audioDialog"
            title: "Select an audio file to transcribe"
            acceptLabel: "Transcribe"
            nameFilters: ["Audio files (*.wav *.flac *.m4a *.mp3 *.ogg *.aiff)", "All files (*)"]
            onAccepted: {
                settingsModel.transcribeFile(selectedFile.toString())
                destroy()
            }
            onRejected: destroy()
        }
    }
    FileDialog {
        id: saveElsewhereDialog
        objectName: "saveElsewhereDialog"
        title: "Save the transcription"
        fileMode: FileDialog.SaveFile
        nameFilters: ["Markdown (*.md)"]
        onAccepted: settingsModel.saveUnsavedTranscript(selectedFile.toString())
    }

    Dialog {
        id: clashDialog
        objectName: "clashDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 380
        padding: 16
        visible: settingsModel.clashPending
        background: Rectangle { radius: 12; color: "#fbfbfd"; border.color: Qt.rgba(0, 0, 0, 0.12) }
        header: Text {
            text: settingsModel.clashMessage
            padding: 16
            bottomPadding: 0
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: "#1d1d1f"
        }
        closePolicy: Popup.NoAutoClose
        title: settingsModel.clashMessage
        contentItem: Text {
            text: settingsModel.clashInformative
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: "#1d1d1f"
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            ThemedButton { objectName: "clashCancel"; text: "Annulla"; Layout.bottomMargin: 12; onClicked: settingsModel.resolveClash("cancel") }
            ThemedButton { objectName: "clashOverwrite"; text: "Sovrascrivi"; Layout.bottomMargin: 12; onClicked: settingsModel.resolveClash("overwrite") }
            ThemedButton {
                objectName: "clashRename"
                text: "Salva con nome diverso"
                prominent: true
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                onClicked: settingsModel.resolveClash("rename")
            }
        }
    }

    component TranscriptionContent: ColumnLayout {
        spacing: 20
        readonly property var svc: settingsWindow.service
        Box {
            title: "Transcribe Existing File"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon { name: "text-bubble"; color: "#007aff"; size: 22 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: "Import Audio File"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                        Caption { text: "Transcribe an existing audio file with optional speaker diarization" }
                    }
                    ThemedButton {
                        objectName: "chooseFileButton"
                        text: "Choose File..."
                        prominent: true
                        enabled: settingsModel.fileChoiceEnabled
                        onClicked: settingsWindow.openAudioDialog()
                    }
                }
                Caption {
                    visible: settingsWindow.dialogProblem.length > 0
                    text: settingsWindow.dialogProblem
                    color: "#ff3b30"
                }
                Divider { visible: settingsModel.isTranscribingFile }
                RowLayout {
                    visible: settingsModel.isTranscribingFile
                    spacing: 8
                    Spinner { running: parent.visible }
                    Caption { objectName: "fileProgress"; text: settingsModel.fileProgress }
                }
                RowLayout {
                    visible: settingsModel.fileError.length > 0
                    Icon { name: "exclamation"; color: "#ff3b30" }
                    Caption { objectName: "fileError"; text: settingsModel.fileError; color: "#ff3b30" }
                    ThemedButton {
                        visible: settingsModel.hasUnsavedTranscript
                        objectName: "saveElsewhereButton"
                        text: "Save As..."
                        onClicked: saveElsewhereDialog.open()
                    }
                }
                RowLayout {
                    visible: settingsModel.fileSuccess.length > 0
                    Icon { name: "check-circle"; color: "#34c759" }
                    Caption { objectName: "fileSuccess"; text: settingsModel.fileSuccess; color: "#248a3d" }
                }
            }
        }
        Divider {}
        ModelPicker { svc: parent.svc }
        Box {
            title: "Language"
            RowLayout {
                anchors.fill: parent
                Icon { name: theme.icon("globe"); color: "#007aff"; size: 16 }
                Text { text: "Transcription Language"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                Item { Layout.fillWidth: true }
                ThemedCombo {
                    id: languageBox
                    objectName: "languagePicker"
                    Layout.preferredWidth: 150
                    textRole: "label"
                    valueRole: "code"
                    model: settingsModel.languages
                    // Follows the stored language, whoever changed it.
                    currentIndex: {
                        count  // re-read once the items are in
                        return indexOfValue(svc.language)
                    }
                    onActivated: svc.language = currentValue
                }
            }
        }
        Box {
            title: "Transcription Prompt"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                RowLayout {
                    Caption { text: "Auto prompt:"; Layout.fillWidth: false }
                    Caption { objectName: "promptPreview"; text: settingsModel.promptPreview(svc.language); font.family: "monospace" }
                }
                ThemedField {
                    objectName: "vocabularyField"
                    Layout.fillWidth: true
                    placeholderText: "Custom vocabulary (names, technical terms...)"
                    text: svc.vocabularyPrompt
                    onTextEdited: svc.vocabularyPrompt = text
                }
                Caption { text: "Custom terms help the model recognize proper names and domain-specific words."; color: "#8e8e93" }
            }
        }
        Divider {}
        Box {
            title: "Speaker Diarization"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon { name: theme.icon("people"); color: "#ff9500"; size: 22 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: "Identify Speakers"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                        Caption { text: "Automatically detect and label different speakers in your recordings" }
                    }
                    ThemedSwitch {
                        objectName: "diarizationSwitch"
                        checked: svc.isDiarizationEnabled
                        onToggled: svc.isDiarizationEnabled = checked
                    }
                }
                ColumnLayout {
                    visible: svc.isDiarizationEnabled
                    Layout.fillWidth: true
                    spacing: 12
                    Divider {}
                    RowLayout {
                        Layout.fillWidth: true
                        readonly property bool preparing: settingsModel.isPreparingDiarization
                        Spinner { visible: parent.preparing; running: visible }
                        // Loaded, or whole on disk (downloaded earlier or placed by hand): nothing to fetch.
                        readonly property bool ready: svc.isDiarizationReady || settingsModel.diarizationModelsOnDisk
                        // A set on disk with a file missing or cut short: that file is named.
                        readonly property string fault: ready ? "" : settingsModel.diarizationModelsFault
                        Icon {
                            visible: !parent.preparing
                            name: parent.ready ? "check-circle" : parent.fault.length > 0 ? "exclamation" : "compressed"
                            color: parent.ready ? "#34c759" : parent.fault.length > 0 ? "#ff3b30" : "#007aff"
                        }
                        Text {
                            objectName: "diarizationStatus"
                            font.pixelSize: 12
                            color: parent.ready && !parent.preparing ? "#248a3d"
                                 : parent.fault.length > 0 && !parent.preparing ? "#ff3b30" : "#6e6e73"
                            text: parent.preparing ? "Downloading models..."
                                                   : parent.ready ? "Models ready"
                                                   : parent.fault.length > 0 ? parent.fault
                                                   : "Models will download on first use (~129 MB)"
                            wrapMode: Text.WrapAnywhere
                            Layout.fillWidth: true
                        }
                        ThemedButton {
                            objectName: "prepareDiarizationButton"
                            visible: !parent.ready || parent.preparing
                            enabled: !parent.preparing
                            text: "Download Now"
                            onClicked: settingsModel.prepareDiarization()
                        }
                    }
                    RowLayout {
                        visible: settingsModel.diarizationError.length > 0
                        Layout.fillWidth: true
                        Icon { name: "exclamation"; color: "#ff3b30"; Layout.alignment: Qt.AlignTop }
                        Caption { objectName: "diarizationError"; text: settingsModel.diarizationError; color: "#ff3b30" }
                    }
                    Divider {}
                    Text { text: "Number of Speakers"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                    Segments {
                        objectName: "speakerMode"
                        readonly property var modes: ["auto", "exact", "range"]
                        items: ["Auto-detect", "Numero esatto", "Range min/max"]
                        current: modes.indexOf(svc.speakerCountMode)
                        onPicked: (i) => svc.speakerCountMode = modes[i]
                    }
                    RowLayout {
                        visible: svc.speakerCountMode === "exact"
                        Text { text: "Speakers:"; font.pixelSize: 12 }
                        ThemedSpinBox { implicitWidth: 130; objectName: "exactSpinBox"; from: 2; to: 10; value: svc.exactSpeakerCount; onValueModified: svc.exactSpeakerCount = value }
                    }
                    RowLayout {
                        visible: svc.speakerCountMode === "range"
                        spacing: 16
                        Text { text: "Min:"; font.pixelSize: 12 }
                        ThemedSpinBox { objectName: "minSpinBox"; from: 1; to: 10; value: svc.minSpeakerCount; onValueModified: svc.minSpeakerCount = value }
                        Text { text: "Max:"; font.pixelSize: 12 }
                        ThemedSpinBox { objectName: "maxSpinBox"; from: settingsModel.maximumFloor(svc.minSpeakerCount); to: 15; value: svc.maxSpeakerCount; onValueModified: svc.maxSpeakerCount = value }
                    }
                    Caption {
                        text: svc.speakerCountMode === "exact"
                              ? "Set the exact number of speakers in the recording for more accurate detection."
                              : svc.speakerCountMode === "range"
                                ? "Set a range if you're not sure of the exact count. The algorithm will find the best fit within this range."
                                : "Sonarch will automatically detect the number of speakers based on voice patterns."
                    }
                }
            }
        }
        Box {
            objectName: "diarizationExplanation"
            visible: svc.isDiarizationEnabled
            RowLayout {
                anchors.fill: parent
                spacing: 12
                Icon { name: "info"; color: "#007aff"; size: 16; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text { text: "How Speaker Diarization Works"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    ColumnLayout {
                        spacing: 4
                        Layout.fillWidth: true
                        Repeater {
                            model: [
                                { text: "Runs after recording stops (offline processing)", icon: "refresh" },
                                { text: "Identifies different speakers by voice patterns", icon: "waveform" },
                                { text: "Labels transcription segments with speaker names", icon: "tag" },
                                { text: "Export includes speaker labels in Markdown/SRT", icon: "text-bubble" }
                            ]
                            RowLayout {
                                spacing: 6
                                Layout.fillWidth: true
                                Icon { name: theme.icon(modelData.icon); color: "#6e6e73"; size: 12 }
                                Caption { text: modelData.text }
                            }
                        }
                    }
                    Caption {
                        topPadding: 4
                        color: "#8e8e93"
                        text: "Note: Diarization works best with clear audio and distinct speakers. Single-speaker recordings will show one speaker."
                    }
                }
            }
        }
    }

    component ModelPicker: Box {
        id: picker
        property var svc
        objectName: "modelPicker"
        title: "Transcription Model"
        Component.onCompleted: settingsModel.loadModels()
        Connections {
            target: settingsModel
            function onRepositoryAdded() { repoField.text = "" }
        }
        ColumnLayout {
            anchors.fill: parent
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Icon { name: "waveform"; color: "#af52de" }
                Text { text: "Active Model"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                Text {
                    objectName: "activeModelName"
                    text: settingsModel.activeModelName
                    font.pixelSize: 12
                    color: "#6e6e73"
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Spinner {
                    visible: settingsModel.modelBusy
                    running: visible
                }
                Icon {
                    objectName: "modelLoadedMark"
                    visible: !settingsModel.modelBusy
                    name: picker.svc.isModelLoaded ? "check-circle" : "circle"
                    color: picker.svc.isModelLoaded ? "#34c759" : "#8e8e93"
                }
            }
            RowLayout {
                objectName: "initializingRow"
                visible: settingsModel.modelBusy
                Layout.fillWidth: true
                spacing: 8
                Spinner { running: parent.visible; implicitWidth: 12; implicitHeight: 12 }
                Caption { objectName: "initializingText"; text: "Initializing " + picker.svc.selectedModel + "..."; Layout.fillWidth: true }
                ThemedButton {
                    objectName: "cancelModelButton"
                    text: "Cancel"
                    font.pixelSize: 10
                    topPadding: 2
                    bottomPadding: 2
                    onClicked: settingsModel.cancelModelChange()
                }
            }
            Divider {}
            RowLayout {
                visible: settingsModel.isLoadingModels
                Spinner { running: parent.visible }
                Caption { text: "Loading models..." }
            }
            Repeater {
                model: settingsModel.isLoadingModels ? [] : settingsModel.modelRows
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    ModelRow { row: modelData }
                    Rectangle {
                        visible: index < settingsModel.modelRows.length - 1
                        Layout.fillWidth: true
                        height: 1
                        color: Qt.rgba(0, 0, 0, 0.06)
                    }
                }
            }
            RowLayout {
                visible: settingsModel.modelError.length > 0
                Icon { name: "exclamation"; color: "#ff3b30" }
                Caption { objectName: "modelError"; text: settingsModel.modelError; color: "#ff3b30" }
            }
            RowLayout {
                visible: settingsWindow.recording
                Icon { name: "info"; color: "#ff9500" }
                Caption { objectName: "recordingNote"; text: "Stop recording to change model"; color: "#ff9500" }
            }
            Divider {}
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: "Add Custom Model"; font.pixelSize: 11; font.weight: Font.DemiBold; color: "#6e6e73" }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    ThemedField {
                        id: repoField
                        objectName: "repositoryField"
                        Layout.fillWidth: true
                        font.pixelSize: 12
                        placeholderText: "HuggingFace repo (e.g. owner/model-name)"
                        onAccepted: settingsModel.addCustomRepo(text)
                    }
                    AbstractButton {
                        objectName: "addRepositoryButton"
                        implicitWidth: 22
                        implicitHeight: 22
                        enabled: repoField.text.replace(/^[ \t]+|[ \t]+$/g, "").length > 0 && !settingsModel.isAddingRepo
                        opacity: enabled ? 1 : 0.4
                        onClicked: settingsModel.addCustomRepo(repoField.text)
                        contentItem: Item {
                            Spinner { anchors.fill: parent; visible: settingsModel.isAddingRepo; running: visible }
                            Icon { anchors.centerIn: parent; visible: !settingsModel.isAddingRepo; name: "plus-circle"; color: "#007aff"; size: 18 }
                        }
                    }
                }
                Caption {
                    objectName: "addRepoError"
                    visible: settingsModel.addRepoError.length > 0
                    text: settingsModel.addRepoError
                    color: "#ff3b30"
                }
                Caption { text: "Add a Parlatrix-compatible model from any HuggingFace repository"; font.pixelSize: 10; color: "#8e8e93" }
            }
        }
    }

    // One entry of the speech-model list; every value comes from settingsModel.modelRows.
    component ModelRow: RowLayout {
        id: modelRow
        property var row
        objectName: "modelRow_" + row.variant
        Layout.fillWidth: true
        spacing: 12
        opacity: row.disabled ? 0.6 : 1.0
        Icon {
            name: modelRow.row.selected ? "check-circle" : "circle"
            color: modelRow.row.selected ? theme.accent : "#8e8e93"
            objectName: "modelMark_" + modelRow.row.variant + (modelRow.row.selected ? "_selected" : "")
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text { text: modelRow.row.displayName; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
            RowLayout {
                spacing: 8
                Caption { text: modelRow.row.sizeDescription; Layout.fillWidth: false }
                Caption { visible: modelRow.row.estimatedRAM !== "—"; text: "•"; color: "#aeaeb2"; Layout.fillWidth: false }
                Caption { visible: modelRow.row.estimatedRAM !== "—"; text: modelRow.row.estimatedRAM + " RAM"; Layout.fillWidth: false }
            }
            Caption { text: modelRow.row.recommendedUse; color: "#8e8e93"; maximumLineCount: 1; elide: Text.ElideRight }
            RowLayout {
                visible: modelRow.row.repositoryLabel.length > 0
                spacing: 4
                Icon { name: "link"; color: Qt.rgba(0, 0.48, 1, 0.7); size: 9 }
                Caption { objectName: "repositoryLabel_" + modelRow.row.variant; text: modelRow.row.repositoryLabel; font.pixelSize: 10; color: Qt.rgba(0, 0.48, 1, 0.7) }
            }
            Caption {
                objectName: "modelStateError_" + modelRow.row.variant
                visible: modelRow.row.state === "error"
                text: modelRow.row.stateMessage
                font.pixelSize: 10
                color: "#ff3b30"
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            // What became of the user's files: kept aside by a download, left by a delete.
            Caption {
                objectName: "keptAsideNote_" + modelRow.row.variant
                visible: modelRow.row.keptAsideNote.length > 0
                text: modelRow.row.keptAsideNote
                font.pixelSize: 10
                color: "#b25000"
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            Caption {
                objectName: "deleteNote_" + modelRow.row.variant
                visible: modelRow.row.deleteNote.length > 0
                text: modelRow.row.deleteNote
                font.pixelSize: 10
                color: "#b25000"
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            }
            ThemedButton {
                objectName: "showModelFolder_" + modelRow.row.variant
                visible: modelRow.row.noteFolder.length > 0
                text: "Show in File Manager"
                font.pixelSize: 10
                topPadding: 2
                bottomPadding: 2
                onClicked: settingsModel.showModelFolder(modelRow.row.noteFolder)
            }
        }
        ColumnLayout {
            visible: modelRow.row.control === "progress"
            Layout.preferredWidth: 50
            spacing: 4
            Spinner { running: parent.visible; Layout.alignment: Qt.AlignHCenter }
            Text {
                objectName: "modelProgress_" + modelRow.row.variant
                text: modelRow.row.controlText
                font.pixelSize: 10
                color: "#6e6e73"
                Layout.alignment: Qt.AlignHCenter
            }
        }
        ThemedButton {
            objectName: modelRow.row.control + "Model_" + modelRow.row.variant
            visible: modelRow.row.control === "select" || modelRow.row.control === "retry" || modelRow.row.control === "download"
            text: modelRow.row.controlText
            prominent: modelRow.row.control === "download"
            enabled: modelRow.row.controlEnabled
            font.pixelSize: 11
            onClicked: modelRow.row.control === "select" ? settingsModel.selectModel(modelRow.row.variant)
                                                         : settingsModel.downloadModel(modelRow.row.variant)
        }
        AbstractButton {
            objectName: "deleteModel_" + modelRow.row.variant
            visible: modelRow.row.canDelete
            implicitWidth: 20
            implicitHeight: 20
            ToolTip.visible: hovered
            ToolTip.text: "Delete downloaded model"
            hoverEnabled: true
            onClicked: settingsModel.deleteModel(modelRow.row.variant)
            contentItem: Icon { name: "trash"; color: "#8e8e93"; size: 14 }
        }
        AbstractButton {
            objectName: "removeModel_" + modelRow.row.variant
            visible: modelRow.row.canRemove
            implicitWidth: 20
            implicitHeight: 20
            ToolTip.visible: hovered
            ToolTip.text: "Remove custom model"
            hoverEnabled: true
            onClicked: settingsModel.removeCustomModel(modelRow.row.repository)
            contentItem: Icon { name: "clear"; color: "#8e8e93"; size: 14 }
        }
        TapHandler { onTapped: if (modelRow.row.tapSelects) settingsModel.selectModel(modelRow.row.variant) }
    }

    // --- Advanced ---
    component AdvancedTab: Page {
        // Whether there is a log to export is read each time the tab comes into view.
        id: advanced
        // The tab's own pickers: nothing is stored until "Apply Custom Settings".
        property int customFormat: 0
        property int customRate: 1
        property int customDepth: 1
        property int customChannels: 1
        property bool loading: false
        function loadCurrentSettings() {
            const p = settingsModel.advancedPickers()
            loading = true
            customFormat = p.format
            customRate = p.rate
            customDepth = p.depth
            customChannels = p.channels
            customSwitch.checked = p.custom
            loading = false
        }
        onVisibleChanged: if (visible) { loadCurrentSettings(); settingsModel.refreshDiagnostics() }
        Component.onCompleted: loadCurrentSettings()
        Connections {
            target: settingsWindow
            function onOpened() { advanced.loadCurrentSettings() }
        }
        Heading { text: "Advanced Settings" }
        ThemedSwitch {
            id: customSwitch
            objectName: "customFormatSwitch"
            text: "Use custom format settings"
            // Turning it on selects the custom preset; turning it off stores nothing.
            onToggled: if (checked && !advanced.loading) settingsModel.selectedPreset = "custom"
        }
        Box {
            title: "Audio Format"
            visible: customSwitch.checked
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                GridLayout {
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 12
                    Text { text: "Format"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    Segments {
                        objectName: "advancedFormatPicker"
                        Layout.maximumWidth: 200
                        items: ["WAV", "FLAC", "M4A"]
                        current: advanced.customFormat
                        onPicked: (i) => {
                            advanced.customFormat = i
                            advanced.customRate = Math.min(advanced.customRate, settingsModel.ratesFor(i).length - 1)
                        }
                    }
                    Text { text: "Sample Rate"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    RowLayout {
                        spacing: 8
                        ThemedCombo {
                            objectName: "advancedRatePicker"
                            Layout.preferredWidth: 110
                            model: settingsModel.ratesFor(advanced.customFormat)
                            currentIndex: advanced.customRate
                            onActivated: (i) => advanced.customRate = i
                            delegate: ItemDelegate {
                                objectName: "advancedRateItem_" + index
                                required property string modelData
                                required property int index
                                width: ListView.view ? ListView.view.width : implicitWidth
                                text: modelData
                                highlighted: index === advanced.customRate
                            }
                        }
                        Icon {
                            readonly property string warning: settingsModel.rateWarningFor(advanced.customFormat, advanced.customRate)
                            visible: warning.length > 0
                            name: "exclamation"
                            color: "#ff9500"
                            ToolTip.visible: advancedWarnArea.containsMouse
                            ToolTip.text: warning
                            MouseArea { id: advancedWarnArea; anchors.fill: parent; hoverEnabled: true }
                        }
                    }
                    Text { text: "Bit Depth"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight; visible: advanced.customFormat !== 2 }
                    Segments {
                        objectName: "advancedDepthPicker"
                        Layout.maximumWidth: 200
                        visible: advanced.customFormat !== 2
                        items: ["16-bit", "24-bit", "32-bit"]
                        current: advanced.customDepth
                        onPicked: (i) => advanced.customDepth = i
                    }
                    Text { text: "Channels"; color: "#6e6e73"; Layout.alignment: Qt.AlignRight }
                    Segments {
                        objectName: "advancedChannelsPicker"
                        Layout.maximumWidth: 140
                        items: ["Mono", "Stereo"]
                        current: advanced.customChannels
                        onPicked: (i) => advanced.customChannels = i
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Item { Layout.fillWidth: true }
                    ThemedButton {
                        objectName: "applyCustomButton"
                        text: "Apply Custom Settings"
                        prominent: true
                        onClicked: settingsModel.applyCustomFormat(advanced.customFormat, advanced.customRate,
                                                                   advanced.customDepth, advanced.customChannels)
                    }
                }
            }
        }
        Divider {}
        Box {
            title: "About Audio Formats"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                Repeater {
                    model: [
                        { format: "WAV", description: "Uncompressed, highest quality. Large files.", icon: "waveform" },
                        { format: "FLAC", description: "Lossless compression. ~50% smaller than WAV.", icon: "compressed" },
                        { format: "AAC", description: "Lossy compression. Good quality, small files.", icon: "music" }
                    ]
                    RowLayout {
                        required property var modelData
                        spacing: 12
                        Icon { name: modelData.icon; color: "#8e8e93"; size: 16; Layout.preferredWidth: 20 }
                        ColumnLayout {
                            spacing: 2
                            Text { text: modelData.format; font.pixelSize: 12; font.weight: Font.DemiBold; color: "#1d1d1f" }
                            Caption { text: modelData.description }
                        }
                    }
                }
            }
        }
        Box {
            title: "Microphone Input Gain"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Icon { name: "microphone"; color: "#007aff"; size: 16 }
                    Text { text: "Boost microphone volume"; font.pixelSize: 12; color: "#1d1d1f" }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "gainValue"
                        text: settingsModel.microphoneGain.toFixed(1) + "x"
                        font.pixelSize: 12
                        font.family: "monospace"
                        color: "#6e6e73"
                    }
                }
                // Gains below 1 are not applied: the slider starts at 1.
                ThemedSlider {
                    objectName: "gainSlider"
                    Layout.fillWidth: true
                    from: 1.0
                    to: 4.0
                    stepSize: 0.1
                    snapMode: Slider.SnapAlways
                    value: settingsModel.microphoneGain
                    onMoved: settingsModel.microphoneGain = value
                }
                Item {
                    Layout.fillWidth: true
                    implicitHeight: lowest.implicitHeight
                    Caption { id: lowest; text: "1x"; wrapMode: Text.NoWrap }
                    Caption { anchors.right: parent.right; text: "4x"; wrapMode: Text.NoWrap }
                }
                Caption {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Applies gain with soft limiter to prevent clipping. Only affects microphone/device input, not app audio capture."
                }
            }
        }
        Box {
            RowLayout {
                anchors.fill: parent
                spacing: 12
                Icon { name: "info"; color: "#007aff"; size: 16; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { text: "Sample Rate Limitations"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    Caption {
                        Layout.fillWidth: true
                        text: "When recording from applications, the sound server plays them at 48 kHz, so that is the most an application recording holds. Higher sample rates (96 kHz, 192 kHz) are only available when recording from audio input devices."
                    }
                }
            }
        }
        Box {
            title: "Diagnostics"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon { name: "search"; color: "#ff9500"; size: 20 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: "Session Diagnostic Log"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                        Caption { text: "Export detailed log of the last recording session for troubleshooting" }
                    }
                    ThemedButton {
                        objectName: "exportLogButton"
                        text: "Export Log..."
                        enabled: settingsModel.hasDiagnosticLog
                        onClicked: settingsModel.exportDiagnostics()
                    }
                }
                RowLayout {
                    visible: settingsModel.exportMessage.length > 0
                    Icon {
                        name: settingsModel.exportSucceeded ? "check-circle" : "exclamation"
                        color: settingsModel.exportSucceeded ? "#34c759" : "#ff3b30"
                    }
                    Caption {
                        objectName: "exportMessage"
                        text: settingsModel.exportMessage
                        color: settingsModel.exportSucceeded ? "#248a3d" : "#ff3b30"
                    }
                }
            }
        }
    }

    // --- Updates ---
    component UpdatesTab: Page {
        Heading { text: "Software Updates" }
        Box {
            title: "Current Version"
            RowLayout {
                anchors.fill: parent
                spacing: 12
                Icon { name: "app"; color: theme.accent; size: 24 }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { objectName: "versionTitle"; text: settingsModel.versionTitle; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    Caption { objectName: "buildLine"; text: settingsModel.buildLine }
                }
                ThemedButton {
                    objectName: "checkUpdatesButton"
                    text: "Check for Updates"
                    prominent: true
                    enabled: updates.canCheckForUpdates
                    onClicked: updates.checkForUpdates()
                }
            }
        }
        Caption { objectName: "updateMessage"; text: updates.message; visible: text.length > 0 }
        Box {
            title: "Automatic Updates"
            RowLayout {
                anchors.fill: parent
                spacing: 12
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { text: "Check for updates automatically"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                    Caption { text: "Tonwick will check for updates every 24 hours" }
                }
                ThemedSwitch {
                    objectName: "automaticUpdatesSwitch"
                    checked: updates.automaticallyChecksForUpdates
                    onToggled: updates.automaticallyChecksForUpdates = checked
                }
            }
        }
        Box {
            RowLayout {
                anchors.fill: parent
                spacing: 12
                Icon { name: "info"; color: "#007aff"; Layout.alignment: Qt.AlignTop }
                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text { text: "About Updates"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    Caption { text: "When a new version is available, Tonwick will notify you and let you download and install it. Updates are verified with Ed25519 signatures for security." }
                }
            }
        }
    }

    // --- About ---
    component AboutTab: Page {
        Heading { text: "About Tonwick" }
        Box {
            title: "Application"
            RowLayout {
                anchors.fill: parent
                spacing: 16
                Icon { name: "waveform"; color: theme.accent; size: 40 }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { text: "Tonwick"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    Caption { objectName: "versionLine"; text: settingsModel.versionLine }
                    Caption { text: "High-definition audio recording for Linux" }
                }
            }
        }
        Box {
            title: "Developer"
            RowLayout {
                anchors.fill: parent
                spacing: 12
                Icon { name: theme.icon("people"); color: theme.accent; size: 22 }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { objectName: "developerName"; text: "The Tonwick Project"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                    AbstractButton {
                        id: siteLink
                        objectName: "developerSite"
                        implicitWidth: siteText.implicitWidth
                        implicitHeight: siteText.implicitHeight
                        hoverEnabled: true
                        onClicked: app.openUrl("https://tonwick.org")
                        contentItem: Text {
                            id: siteText
                            text: "tonwick.org"
                            font.pixelSize: 11
                            font.underline: siteLink.hovered
                            color: theme.accent
                        }
                        background: null
                    }
                }
            }
        }
        Box {
            title: "Support Development"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                Caption { text: "If you enjoy using Tonwick, consider supporting its development with a small donation." }
                RowLayout {
                    spacing: 12
                    ThemedButton {
                        id: coffee
                        objectName: "donateCoffee"
                        text: "Buy me a coffee"
                        onClicked: app.openUrl("https://buymeacoffee.com/tonwick")
                        leftPadding: 10
                        background: Rectangle {
                            implicitHeight: 26
                            radius: 7
                            color: coffee.down ? "#e6b800" : coffee.hovered ? "#ffd633" : "#ffcc00"
                        }
                        contentItem: RowLayout {
                            spacing: 6
                            Icon { name: theme.icon("cup"); size: 14; color: "#000000" }
                            Text { text: coffee.text; font: coffee.font; color: "#000000" }
                        }
                    }
                    ThemedButton {
                        id: paypal
                        objectName: "donatePayPal"
                        text: "PayPal"
                        onClicked: app.openUrl("https://paypal.me/tonwick")
                        contentItem: RowLayout {
                            spacing: 6
                            Icon { name: theme.icon("card"); size: 14; color: "#0a66d8" }
                            Text { text: paypal.text; font: paypal.font; color: "#1d1d1f" }
                        }
                    }
                }
            }
        }
        Text { objectName: "copyrightLine"; text: settingsModel.copyrightLine; font.pixelSize: 10; color: "#8e8e93" }
    }
}
