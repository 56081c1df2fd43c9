import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvella

// The main window's content: language and source, the session controls, the session's activity,
// the model and language settings and the status bar. Everything shown is read from the state
// object; the session buttons call the session runner.
Item {
    id: view
    required property AppState appState
    required property SessionRunner session
    required property SessionExport sessionExport
    required property Preferences preferences
    required property ControlViewSupport support
    required property ModelSetup setup
    signal openSettingsRequested()

    readonly property int phase: appState.phase
    readonly property bool idle: phase === AppState.Idle
    readonly property bool active: phase === AppState.Running || phase === AppState.Paused
    readonly property bool realAvailable: support.realBackendsAvailable
    readonly property bool hearingSpeech: appState.hearingSpeech

    readonly property string sessionButtonTitle: phase === AppState.Idle ? "Start captions"
                                               : phase === AppState.Preparing ? "Loading models…" : "Stop"
    readonly property string activityText: phase === AppState.Paused ? "Paused"
                                         : hearingSpeech ? "Listening" : "Waiting for speech"
    readonly property string activityStyle: phase !== AppState.Paused && hearingSpeech ? "listening" : "waiting"
    readonly property string modelsFooter: realAvailable
        ? "Real ASR + simplifier, running entirely on this computer."
        : "Install the models from Settings to enable real captioning."
    readonly property string backendLine: appState.useRealBackends && realAvailable
        ? "On-device models: Nemotron ASR + Qwen3 simplifier"
        : "Demo backends — enable on-device models above"

    implicitWidth: 500
    implicitHeight: 560

    function pressSessionButton() {
        if (view.phase === AppState.Idle) view.session.start()
        else view.session.stop()
    }
    function pressPauseButton() {
        if (view.phase === AppState.Running) view.session.pause()
        else view.session.resume()
    }
    function sourceMenuTitle() {
        switch (appState.sourceKind) {
        case "process": return appState.sourceName
        case "audioFile": return appState.sourceFileName
        case "demoClip": return "Demo"
        case "microphone": return "Microphone"
        default: return "System audio"
        }
    }
    function sourceMenuSymbol() {
        switch (appState.sourceKind) {
        case "process": return "app.badge"
        case "audioFile": return "waveform"
        case "demoClip": return "captions.bubble"
        case "microphone": return "microphone"
        default: return "speaker.wave.2"
        }
    }

    // Each time the content comes on screen.
    Component.onCompleted: if (Window.window && Window.window.visible) support.onAppear()
    Connections {
        target: view.Window.window
        function onVisibleChanged() { if (view.Window.window.visible) view.support.onAppear() }
    }

    // The window's background can be dragged to move the window.
    DragHandler {
        target: null
        onActiveChanged: if (active && view.Window.window) view.Window.window.startSystemMove()
    }

    // Return presses the focused button; on no button it starts captions.
    DefaultAction {
        available: view.idle && sessionButton.enabled
        onTriggered: view.pressSessionButton()
    }
    Shortcut {
        sequence: "Escape"
        enabled: !view.idle && sessionButton.enabled
        onActivated: view.pressSessionButton()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.windowBackground
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Toolbar: the language picker, a flexible space, the source menu.
        ToolBar {
            Layout.fillWidth: true
            Accessible.name: "Toolbar"
            background: Rectangle { color: Theme.toolbarBackground; Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.quaternary } }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 8

                ComboBox {
                    id: languagePicker
                    objectName: "languagePicker"
                    Layout.preferredWidth: 220
                    model: view.appState.languageNames
                    currentIndex: view.appState.languageIndex
                    enabled: view.idle
                    onActivated: index => view.appState.languageIndex = index
                    Accessible.name: "Language"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Spoken language to caption"
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    id: sourceButton
                    objectName: "sourceMenuButton"
                    focusPolicy: Qt.StrongFocus
                    FocusRing {}
                    enabled: view.idle
                    Accessible.name: "Audio source to caption: " + view.appState.sourceLabel
                    // Not over the menu's first row while the menu is open.
                    ToolTip.visible: hovered && !sourceMenu.visible
                    ToolTip.delay: 600
                    ToolTip.text: "Audio source to caption: " + view.appState.sourceLabel
                    contentItem: Row {
                        spacing: 6
                        opacity: sourceButton.enabled ? 1 : 0.5
                        SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: view.sourceMenuSymbol(); size: 15 }
                        OvText {
                            objectName: "sourceMenuTitle"
                            Accessible.ignored: true
                            anchors.verticalCenter: parent.verticalCenter
                            text: view.sourceMenuTitle()
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.body
                            color: Theme.primary
                        }
                        SymbolIcon { anchors.verticalCenter: parent.verticalCenter; name: "chevron.down"; size: 11; color: Theme.secondary }
                    }
                    onClicked: sourceMenu.open()

                    Menu {
                        id: sourceMenu
                        objectName: "sourceMenu"
                        y: sourceButton.height
                        // The keyboard goes back to the menu's button, marked if it was marked.
                        property bool openedFromKeyboard: false
                        onAboutToShow: openedFromKeyboard = sourceButton.visualFocus
                        onClosed: sourceButton.forceActiveFocus(openedFromKeyboard ? Qt.TabFocusReason : Qt.PopupFocusReason)
                        // As wide as its widest row, so that every label shows whole.
                        width: {
                            let widest = implicitWidth
                            for (let i = 0; i < count; ++i) {
                                const item = itemAt(i)
                                if (item) widest = Math.max(widest, item.implicitWidth + leftPadding + rightPadding)
                            }
                            return widest
                        }

                        // A choice closes the menu first: the rows are rebuilt when the choice
                        // changes the list, and a dialog may follow.
                        function choose(action, argument) {
                            sourceMenu.close()
                            if (argument === undefined) Qt.callLater(action)
                            else Qt.callLater(action, argument)
                        }

                        Instantiator {
                            model: view.appState.sourceOptions
                            delegate: MenuItem {
                                required property var modelData
                                required property int index
                                objectName: "sourceRow_" + index
                                Accessible.name: text
                                text: modelData.label
                                checkable: true
                                checked: modelData.selected
                                onTriggered: sourceMenu.choose(view.appState.selectSourceOption, index)
                            }
                            onObjectAdded: (index, object) => sourceMenu.insertItem(index, object)
                            onObjectRemoved: (index, object) => sourceMenu.removeItem(object)
                        }
                        MenuSeparator {}
                        MenuItem {
                            objectName: "refreshAppsItem"
                            Accessible.name: text
                            text: "Refresh app list"
                            onTriggered: sourceMenu.choose(view.appState.refreshCapturableApps)
                        }
                        MenuItem {
                            objectName: "chooseFileItem"
                            Accessible.name: text
                            text: "Choose audio file…"
                            onTriggered: sourceMenu.choose(view.appState.chooseAudioFile)
                        }
                    }
                }
                // The settings window is reached from here (and with the preferences shortcut).
                ToolButton {
                    objectName: "settingsButton"
                    focusPolicy: Qt.StrongFocus
                    FocusRing {}
                    Accessible.name: "Settings…"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Settings…"
                    contentItem: SymbolIcon { name: "gearshape"; size: 16; color: Theme.secondary }
                    onClicked: view.openSettingsRequested()
                }
            }
        }

        // Header: tagline, session controls, status block.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 20
            Layout.bottomMargin: 12
            spacing: 12

            OvText {
                objectName: "tagline"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Live simplified captions in the language you're learning. Everything stays on this computer."
                textFormat: Text.PlainText
                font.pixelSize: Theme.callout
                color: Theme.secondary
            }

            Row {
                Layout.alignment: Qt.AlignHCenter
                spacing: 14
                move: Transition { SpringAnimation { properties: "x"; spring: 4; damping: 1 } }

                GlassButton {
                    id: sessionButton
                    objectName: "sessionButton"
                    width: Math.max(150, implicitWidth)
                    controlSize: "extraLarge"
                    prominent: true
                    text: view.sessionButtonTitle
                    symbol: view.idle ? "captions.bubble" : "stop.fill"
                    tint: view.idle ? Theme.accentFill : Theme.redFill
                    enabled: view.phase !== AppState.Preparing
                    onClicked: view.pressSessionButton()
                }
                GlassButton {
                    id: pauseButton
                    objectName: "pauseButton"
                    visible: view.active
                    controlSize: "extraLarge"
                    symbol: view.phase === AppState.Running ? "pause.fill" : "play.fill"
                    label: view.phase === AppState.Running ? "Pause captions" : "Resume captions"
                    // Its own tooltip, so that the text follows the phase while it is shown.
                    ToolTip {
                        objectName: "pauseTooltip"
                        visible: pauseButton.hovered
                        delay: 600
                        text: pauseButton.label
                    }
                    onClicked: view.pressPauseButton()
                    // Grows out of the session button's glass when it appears.
                    onVisibleChanged: if (visible) appear.restart()
                    NumberAnimation { id: appear; target: pauseButton; property: "scale"; from: 0.4; to: 1; duration: 350; easing.type: Easing.OutBack }
                }
            }

            ColumnLayout {
                objectName: "statusBlock"
                Layout.alignment: Qt.AlignHCenter
                spacing: 6

                RowLayout {
                    objectName: "activityRow"
                    visible: view.active
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 12
                    StatusBadge {
                        objectName: "activityBadge"
                        text: view.activityText
                        style: view.activityStyle
                    }
                    ProgressBar {
                        objectName: "levelMeter"
                        Accessible.name: "Audio level"
                        Layout.preferredWidth: 90
                        from: 0
                        to: 1.0
                        // Nothing is listened to while paused.
                        value: view.phase === AppState.Paused ? 0 : view.appState.inputLevel
                    }
                }
                RowLayout {
                    objectName: "statusRow"
                    visible: view.appState.statusMessage !== ""
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 6
                    BusyIndicator { Layout.preferredWidth: 18; Layout.preferredHeight: 18; running: parent.visible; Accessible.ignored: true }
                    OvText {
                        objectName: "statusText"
                        text: view.appState.statusMessage
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.callout
                        color: Theme.secondary
                    }
                }
                OvText {
                    objectName: "errorText"
                    visible: view.appState.errorMessage !== ""
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: view.width - 40
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    text: view.appState.errorMessage
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.callout
                    color: Theme.red
                }
            }
        }

        // Settings form.
        ScrollView {
            id: settingsScroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical: NamedScrollBar {
                name: "Scroll the settings"
                parent: settingsScroller
                x: settingsScroller.width - width
                y: settingsScroller.topPadding
                height: settingsScroller.availableHeight
            }

            ColumnLayout {
                width: parent.width
                spacing: 18

                FormSection {
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 4
                    header: "Models"
                    footer: view.modelsFooter
                    FormRow {
                        label: "Use on-device models"
                        OvSwitch {
                            objectName: "useModelsToggle"
                            Accessible.name: "Use on-device models"
                            checked: view.appState.useRealBackends
                            enabled: view.idle && view.realAvailable
                            onToggled: view.appState.useRealBackends = checked
                        }
                    }
                }
                FormSection {
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    header: "Language"
                    footer: "Language detection powers the English-reversion indicator."
                    FormRow {
                        label: "Captions"
                        OvText {
                            objectName: "captionsValue"
                            text: view.appState.frameworkDisplayName
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.body
                            color: Theme.secondary
                        }
                    }
                    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.quinary }
                    FormRow {
                        label: "Detect language"
                        OvSwitch {
                            objectName: "detectLanguageToggle"
                            Accessible.name: "Detect language"
                            checked: view.appState.languageDetectionEnabled
                            enabled: view.idle
                            onToggled: view.appState.languageDetectionEnabled = checked
                        }
                    }
                }
            }
        }

        // Status bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            StatusBadge {
                objectName: "privacyBadge"
                text: "Offline — audio never leaves this computer"
                style: "privacy"
            }
            OvText {
                objectName: "backendLine"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.WordWrap
                text: view.backendLine
                textFormat: Text.PlainText
                font.pixelSize: Theme.caption2
                color: Theme.tertiary
            }
        }
    }

    // Sheets: the summary of the last session, then the first-run setup.
    SheetWindow {
        id: summarySheet
        objectName: "summarySheet"
        title: "Session summary"
        parentWindow: view.Window.window
        visible: view.appState.showSummary && parentWindow !== null && parentWindow.visible
        onDismissRequested: view.appState.showSummary = false
        SummarySheetView {
            appState: view.appState
            sessionExport: view.sessionExport
            onDone: view.appState.showSummary = false
        }
    }
    SheetWindow {
        id: setupSheet
        objectName: "setupSheet"
        title: "Welcome to Orvella"
        parentWindow: view.Window.window
        visible: !view.preferences.hasCompletedSetup && parentWindow !== null && parentWindow.visible
        // Closing the sheet is "Continue in demo mode", the choice Return makes too.
        onDismissRequested: view.setup.finishSetup()
        ModelSetupView {
            setup: view.setup
            maximumHeight: setupSheet.maximumContentHeight
        }
    }
    // When set-up is offered again, the sheet looks at the disk anew.
    Connections {
        target: view.preferences
        function onHasCompletedSetupChanged() { if (!view.preferences.hasCompletedSetup) view.setup.refresh() }
    }
}
