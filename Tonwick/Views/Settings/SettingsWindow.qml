// The settings window: quality, output, transcription, advanced, updates and about. Every control
// writes at once through settingsModel or the transcription service; Close and Escape close it.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import "../Components"

Window {
    id: settingsWindow
    objectName: "settingsWindow"
    title: "Tonwick Settings"
    width: 680
    height: 620
    minimumWidth: 560
    minimumHeight: 460
    color: "#f5f5f7"
    property alias currentTab: tabs.currentIndex
    readonly property var service: settingsModel.transcription
    readonly property bool recording: settingsModel.recording

    function open() {
        settingsModel.loadPickers()
        show()
        raise()
        requestActivate()
    }

    function named(colour) {
        return ({ "blue": "#007aff", "purple": "#af52de", "orange": "#ff9500", "green": "#34c759",
                  "gray": "#8e8e93", "red": "#ff3b30" })[colour] || colour
    }

    Shortcut { sequence: "Escape"; onActivated: settingsWindow.close() }

    component Heading: Text { font.pixelSize: 20; font.weight: Font.DemiBold; color: "#1d1d1f" }
    component Caption: Text {
        font.pixelSize: 11
        color: "#6e6e73"
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    component Box: GroupBox {
        Layout.fillWidth: true
        background: Rectangle {
            y: parent.topPadding - parent.bottomPadding
            width: parent.width
            height: parent.height - parent.topPadding + parent.bottomPadding
            radius: 8
            color: "#ffffff"
            border.color: Qt.rgba(0, 0, 0, 0.08)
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

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.fillWidth: true
            Repeater {
                model: ["Quality", "Output", "Transcription", "Advanced", "Updates", "About"]
                TabButton { objectName: "settingsTab_" + modelData; text: modelData }
            }
        }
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
        Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Item { Layout.fillWidth: true }
            Button {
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
            columns: 3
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
                    implicitHeight: 96
                    hoverEnabled: true
                    scale: hovered ? 1.02 : 1
                    onClicked: settingsModel.selectedPreset = modelData.raw
                    background: Rectangle {
                        radius: 12
                        color: card.selected ? Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.12) : "#ffffff"
                        border.width: card.selected ? 2 : 1
                        border.color: card.selected ? card.tint : Qt.rgba(0, 0, 0, 0.08)
                    }
                    contentItem: ColumnLayout {
                        spacing: 6
                        Icon { name: theme.icon(modelData.symbol); color: card.tint; size: 22; Layout.alignment: Qt.AlignHCenter }
                        Text { text: modelData.name; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
                        Text { text: modelData.summary; font.pixelSize: 10; color: "#6e6e73"; Layout.alignment: Qt.AlignHCenter }
                    }
                }
            }
        }
        Loader {
            Layout.fillWidth: true
            sourceComponent: settingsModel.selectedPreset === "custom" ? customEditor : summary
        }
    }

    Component {
        id: summary
        Rectangle {
            objectName: "formatSummary"
            implicitHeight: 72
            radius: 10
            color: Qt.rgba(0.56, 0.56, 0.58, 0.08)
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                Repeater {
                    model: settingsModel.badges
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Icon { name: modelData.icon; color: "#007aff"; size: 16; Layout.alignment: Qt.AlignHCenter }
                        Text { text: modelData.value; objectName: "badge_" + index; font.pixelSize: 13; font.weight: Font.Medium; color: "#1d1d1f"; Layout.alignment: Qt.AlignHCenter }
                        Text { text: modelData.label; font.pixelSize: 10; color: "#6e6e73"; Layout.alignment: Qt.AlignHCenter }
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
                        ComboBox {
                            objectName: "ratePicker"
                            Layout.preferredWidth: 110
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

    component Segments: RowLayout {
        id: seg
        property var items: []
        property int current: 0
        signal picked(int index)
        spacing: 0
        Repeater {
            model: seg.items
            Button {
                objectName: seg.objectName + "_" + index
                text: modelData
                checkable: false
                highlighted: index === seg.current
                flat: index !== seg.current
                onClicked: if (index !== seg.current) seg.picked(index)
            }
        }
    }

    // --- Output ---
    component OutputTab: Page {
        Heading { text: "Output Settings" }
        Box {
            title: "Save Location"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        objectName: "outputPath"
                        text: settingsModel.outputPath
                        elide: Text.ElideMiddle
                        font.family: "monospace"
                        font.pixelSize: 11
                        color: "#1d1d1f"
                        Layout.fillWidth: true
                    }
                    Button { objectName: "chooseFolderButton"; text: "Choose..."; onClicked: folderDialog.open() }
                }
            }
        }
        Box {
            title: "File Naming"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                TextField {
                    id: templateField
                    objectName: "templateField"
                    text: "Recording {date} {time}"
                    Layout.fillWidth: true
                }
                Flow {
                    spacing: 6
                    Layout.fillWidth: true
                    Repeater {
                        model: ["{date}", "{time}", "{source}", "{preset}"]
                        Button {
                            text: modelData
                            flat: true
                            font.pixelSize: 11
                            onClicked: settingsModel.copyToClipboard(modelData)
                        }
                    }
                }
                Caption { objectName: "exampleName"; text: settingsModel.exampleName(templateField.text) }
            }
        }
    }

    FolderDialog {
        id: folderDialog
        title: "Choose the folder for recordings"
        onAccepted: settingsModel.setOutputFolder(selectedFolder.toString())
    }

    // --- Transcription ---
    component TranscriptionTab: Page {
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

    FileDialog {
        id: audioDialog
        title: "Select an audio file to transcribe"
        acceptLabel: "Transcribe"
        nameFilters: ["Audio files (*.wav *.flac *.m4a *.mp3 *.ogg *.aiff)", "All files (*)"]
        onAccepted: settingsModel.transcribeFile(selectedFile.toString())
    }
    FileDialog {
        id: saveElsewhereDialog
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
        visible: settingsModel.clashPending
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
            Button { objectName: "clashCancel"; text: "Annulla"; Layout.bottomMargin: 12; onClicked: settingsModel.resolveClash("cancel") }
            Button { objectName: "clashOverwrite"; text: "Sovrascrivi"; Layout.bottomMargin: 12; onClicked: settingsModel.resolveClash("overwrite") }
            Button {
                objectName: "clashRename"
                text: "Salva con nome diverso"
                highlighted: true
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
                    Button {
                        objectName: "chooseFileButton"
                        text: "Choose File..."
                        highlighted: true
                        enabled: settingsModel.fileChoiceEnabled
                        onClicked: audioDialog.open()
                    }
                }
                RowLayout {
                    visible: settingsModel.isTranscribingFile
                    BusyIndicator { running: parent.visible; implicitWidth: 20; implicitHeight: 20 }
                    Caption { objectName: "fileProgress"; text: settingsModel.fileProgress }
                }
                RowLayout {
                    visible: settingsModel.fileError.length > 0
                    Icon { name: "exclamation"; color: "#ff3b30" }
                    Caption { objectName: "fileError"; text: settingsModel.fileError; color: "#ff3b30" }
                    Button {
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
        ModelPicker { svc: parent.svc }
        Box {
            title: "Language"
            RowLayout {
                anchors.fill: parent
                Text { text: "Transcription Language"; font.pixelSize: 12; font.weight: Font.Medium; color: "#1d1d1f" }
                Item { Layout.fillWidth: true }
                ComboBox {
                    id: languageBox
                    objectName: "languagePicker"
                    Layout.preferredWidth: 150
                    textRole: "label"
                    valueRole: "code"
                    model: settingsModel.languages
                    Component.onCompleted: currentIndex = indexOfValue(svc.language)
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
                TextField {
                    objectName: "vocabularyField"
                    Layout.fillWidth: true
                    placeholderText: "Custom vocabulary (names, technical terms...)"
                    text: svc.vocabularyPrompt
                    onTextEdited: svc.vocabularyPrompt = text
                }
                Caption { text: "Custom terms help the model recognize proper names and domain-specific words."; color: "#8e8e93" }
            }
        }
        Box {
            title: "Speaker Diarization"
            ColumnLayout {
                anchors.fill: parent
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Icon { name: "headphones"; color: "#ff9500"; size: 22 }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { text: "Identify Speakers"; font.pixelSize: 13; font.weight: Font.DemiBold; color: "#1d1d1f" }
                        Caption { text: "Automatically detect and label different speakers in your recordings" }
                    }
                    Switch {
                        objectName: "diarizationSwitch"
                        checked: svc.isDiarizationEnabled
                        onToggled: svc.isDiarizationEnabled = checked
                    }
                }
                ColumnLayout {
                    visible: svc.isDiarizationEnabled
                    Layout.fillWidth: true
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        BusyIndicator { visible: svc.diarizationState === "preparingModels"; running: visible; implicitWidth: 16; implicitHeight: 16 }
                        Icon { visible: svc.isDiarizationReady; name: "check-circle"; color: "#34c759" }
                        Text {
                            font.pixelSize: 12
                            color: svc.isDiarizationReady ? "#248a3d" : "#6e6e73"
                            text: svc.isDiarizationReady ? "Models ready" : "Models will download on first use (~129 MB)"
                            Layout.fillWidth: true
                        }
                        Button {
                            objectName: "prepareDiarizationButton"
                            visible: !svc.isDiarizationReady
                            text: "Download Now"
                            onClicked: svc.prepareDiarizationModels()
                        }
                    }
                    Caption { visible: svc.diarizationState === "error"; text: svc.diarizationStateMessage; color: "#ff3b30" }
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
                        SpinBox { objectName: "exactSpinBox"; from: 2; to: 10; value: svc.exactSpeakerCount; onValueModified: svc.exactSpeakerCount = value }
                    }
                    RowLayout {
                        visible: svc.speakerCountMode === "range"
                        spacing: 16
                        Text { text: "Min:"; font.pixelSize: 12 }
                        SpinBox { objectName: "minSpinBox"; from: 1; to: 10; value: svc.minSpeakerCount; onValueModified: svc.minSpeakerCount = value }
                        Text { text: "Max:"; font.pixelSize: 12 }
                        SpinBox { objectName: "maxSpinBox"; from: settingsModel.maximumFloor(svc.minSpeakerCount); to: 15; value: svc.maxSpeakerCount; onValueModified: svc.maxSpeakerCount = value }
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
                Item { Layout.fillWidth: true }
                BusyIndicator {
                    visible: settingsModel.modelBusy
                    running: visible
                    implicitWidth: 18
                    implicitHeight: 18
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
                BusyIndicator { running: parent.visible; implicitWidth: 14; implicitHeight: 14 }
                Caption { objectName: "initializingText"; text: "Initializing " + picker.svc.selectedModel + "..."; Layout.fillWidth: true }
                Button {
                    objectName: "cancelModelButton"
                    text: "Cancel"
                    font.pixelSize: 10
                    onClicked: settingsModel.cancelModelChange()
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
            RowLayout {
                visible: settingsModel.isLoadingModels
                BusyIndicator { running: parent.visible; implicitWidth: 16; implicitHeight: 16 }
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
            Rectangle { Layout.fillWidth: true; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: "Add Custom Model"; font.pixelSize: 11; font.weight: Font.DemiBold; color: "#6e6e73" }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    TextField {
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
                            BusyIndicator { anchors.fill: parent; visible: settingsModel.isAddingRepo; running: visible }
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
        }
        ColumnLayout {
            visible: modelRow.row.control === "progress"
            Layout.preferredWidth: 50
            spacing: 4
            BusyIndicator { running: parent.visible; implicitWidth: 16; implicitHeight: 16; Layout.alignment: Qt.AlignHCenter }
            Text {
                objectName: "modelProgress_" + modelRow.row.variant
                text: modelRow.row.controlText
                font.pixelSize: 10
                color: "#6e6e73"
                Layout.alignment: Qt.AlignHCenter
            }
        }
        Button {
            objectName: modelRow.row.control + "Model_" + modelRow.row.variant
            visible: modelRow.row.control === "select" || modelRow.row.control === "retry" || modelRow.row.control === "download"
            text: modelRow.row.controlText
            highlighted: modelRow.row.control === "download"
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
        Heading { text: "Advanced Settings" }
        Switch {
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
                        ComboBox {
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
                    Button {
                        objectName: "applyCustomButton"
                        text: "Apply Custom Settings"
                        highlighted: true
                        onClicked: settingsModel.applyCustomFormat(advanced.customFormat, advanced.customRate,
                                                                   advanced.customDepth, advanced.customChannels)
                    }
                }
            }
        }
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
                Slider {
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
                }
                RowLayout {
                    Button {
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
                Text { text: settingsModel.versionLine; font.pixelSize: 13; color: "#1d1d1f"; Layout.fillWidth: true }
                Button {
                    objectName: "checkUpdatesButton"
                    text: "Check for Updates"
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
                Switch {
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
                    Text { text: "Tonwick"; font.pixelSize: 14; font.weight: Font.DemiBold; color: "#1d1d1f" }
                    Caption { objectName: "versionLine"; text: settingsModel.versionLine }
                    Caption { text: "High-definition audio recording for Linux" }
                }
            }
        }
    }
}
