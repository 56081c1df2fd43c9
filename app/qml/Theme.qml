pragma Singleton
import QtQuick

// Shared colours and type sizes of the interface, in a light and a dark appearance that follows
// the desktop's palette. The hierarchical styles primary, secondary and tertiary are text
// colours: each reads at 4.5:1 or more on every surface it is drawn on (window, form plate, card,
// panel glass, hover and reversion tints), so the hierarchy is kept with a narrow step.
// Quaternary and quinary are fills. Coloured texts (green, red, accent) read at 4.5:1 on the
// window, the form plate and the cards.
QtObject {
    id: theme

    readonly property SystemPalette systemPalette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: systemPalette.window.hslLightness < 0.5

    readonly property color reversionColor: "#ff9500"

    readonly property color primary: dark ? "#f2f2f2" : "#1f1f1f"
    readonly property color secondary: dark ? "#d6d6d6" : "#474747"
    readonly property color tertiary: dark ? "#cacaca" : "#545454"
    readonly property color quaternary: dark ? Qt.rgba(1, 1, 1, 0.12) : Qt.rgba(0, 0, 0, 0.1)
    readonly property color quinary: dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(0, 0, 0, 0.05)

    readonly property color green: dark ? "#4ade80" : "#137333"
    readonly property color orange: "#ff9500"
    // The orange of texts (summary values): the reversion orange is too light for text on light.
    readonly property color orangeText: dark ? "#ff9500" : "#9a4a00"
    readonly property color red: dark ? "#ff8a80" : "#b3261e"
    readonly property color yellow: "#ffcc00"
    readonly property color accent: dark ? "#6cb4ff" : "#0057c8"
    // The fill of prominent buttons, under white text.
    readonly property color accentFill: dark ? "#0a64d8" : "#0057c8"
    readonly property color redFill: "#c42b1c"
    readonly property color focusRing: accent
    readonly property color onReversion: "black"
    readonly property color windowBackground: dark ? "#1e1e1e" : "#ececec"
    readonly property color secondaryWindowBackground: dark ? "#2a2a2a" : "#f6f6f6"
    readonly property color toolbarBackground: dark ? "#2c2c2c" : "#e4e4e4"
    readonly property color plate: dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(1, 1, 1, 0.75)
    // Nearly opaque: without a compositor what lies behind a translucent window is black.
    readonly property color glass: dark ? Qt.rgba(0.15, 0.15, 0.15, 0.94) : Qt.rgba(1, 1, 1, 0.92)
    readonly property color glassPressed: dark ? Qt.rgba(1, 1, 1, 0.2) : Qt.rgba(1, 1, 1, 0.6)
    readonly property color glassBorder: dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.12)
    readonly property color knockout: dark ? "#1e1e1e" : "white"
    // The track of a switch that is off: 3:1 or more against the form plate.
    readonly property color switchTrackOff: dark ? "#8e8e8e" : "#767676"

    readonly property int largeTitle: 26
    readonly property int title: 22
    readonly property int title2: 17
    readonly property int title3: 15
    readonly property int headline: 13
    readonly property int body: 13
    readonly property int callout: 12
    readonly property int caption: 10
    readonly property int caption2: 10

    function withAlpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
}
