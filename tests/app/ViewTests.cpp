// The windows' QML over the state object: what they show in each state, what their controls
// allow, and the setup sheet against a model hub on 127.0.0.1.

#include "TestSupport.h"

#include "app/AppState.h"
#include "app/ControlViewSupport.h"
#include "app/AppTypes.h"
#include "app/ModelSetup.h"
#include "app/OrvellaApp.h"
#include "app/PlatformChoice.h"
#include "app/Preferences.h"
#include "app/QmlModule.h"
#include "app/SettingsSupport.h"
#include "app/SidebarPanelController.h"
#include "app/WindowPlacement.h"
#include "kit/session/SessionStore.h"
#include "tests/support/HubServer.h"

#include <QAccessible>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <thread>

using namespace orvella;
using namespace orvella::test;
using orvella::testing::HubServer;
using Status = TranscriptEntry::Status;

namespace {

// A missing object gives an empty string and a warning from find(), so comparing with an empty
// text does not prove that the object exists.
QString textOf(QObject* root, const char* name) {
    QObject* object = find(root, name);
    return object ? object->property("text").toString() : QString();
}

// An item's "visible" is false as well when one of its parents is hidden. A missing object counts
// as not shown, so a negated check also passes for a misspelt name, with only find()'s warning to
// tell.
bool shown(QObject* root, const char* name) {
    QObject* object = find(root, name);
    return object && object->property("visible").toBool();
}

// As with visibility, an item reads as disabled when one of its parents is disabled.
bool enabled(QObject* root, const char* name) {
    QObject* object = find(root, name);
    return object && object->property("enabled").toBool();
}

// A view of the module, made in its own engine with the given properties.
std::unique_ptr<QObject> makeView(QQmlEngine& engine, const char* type, const QVariantMap& properties) {
    // The engine is prepared before the component is made, so that "import Orvella" can be
    // resolved. The caller has to keep the engine alive longer than the view.
    prepareQmlEngine(engine);
    QQmlComponent component(&engine);
    component.setData(QByteArray("import Orvella\n") + type + " {}\n", QUrl());
    if (component.isError()) qWarning("%s", qPrintable(component.errorString()));
    // The properties are handed over at creation, so bindings that use them never see them unset.
    // On failure the pointer is null, the reason is logged, and callers check it with QVERIFY.
    std::unique_ptr<QObject> view(component.createWithInitialProperties(properties));
    if (!view) qWarning("%s", qPrintable(component.errorString()));
    return view;
}

// Describes a made-up entry, test/<name>, with files file0.bin, file1.bin and so on. The declared
// size is 1 GB whatever the hub sends; only the size shown to the user depends on it, so three
// entries read as about 3 GB.
ModelEntry fixtureEntry(const std::string& name, int files = 1) {
    ModelEntry entry;
    entry.component = ModelComponent::simplificationLLM;
    entry.repo = "test/" + name;
    entry.revision = "main";
    entry.displayName = name;
    entry.license = "MIT";
    entry.attribution = "test";
    entry.approximateBytes = 1'000'000'000;
    for (int i = 0; i < files; ++i) entry.files.push_back({"file" + std::to_string(i) + ".bin", std::nullopt});
    return entry;
}

// Serves every file of `entry` from `hub` (1000 bytes each), held until `hub.release()` when asked.
void serve(HubServer& hub, const ModelEntry& entry, bool held = false) {
    // For the entry "first" the path is /test/first/resolve/main/file0.bin, the same form as for
    // the real repositories. Registering a path later makes it available to a retry, which the
    // set-up test uses.
    for (const auto& file : entry.files) {
        auto handler = HubServer::content(std::string(1000, 'm'));
        hub.on("/" + entry.repo + "/resolve/main/" + file.path, held ? hub.held(std::move(handler)) : std::move(handler));
    }
}

// What a screen reader would miss or be misled by in a window: a control without a name, a
// visible text that no accessible object carries, a disabled control reported usable, a label
// reported focusable.
QStringList accessibilityProblems(QQuickWindow* window) {
    // Works in two passes. The first walks the accessibility tree, reports bad nodes and collects
    // everything spoken; the second walks the visual tree and looks for each text in that
    // collection, so it must come second. An empty list means no problem was found.
    QStringList problems;
    QStringList spoken;
    // Roles that a user acts on or steers by, and which therefore need a name of their own. Static
    // text is left out, since its text is its name.
    static const QSet<QAccessible::Role> named{
        QAccessible::Button,   QAccessible::CheckBox,    QAccessible::RadioButton, QAccessible::ComboBox,
        QAccessible::Slider,   QAccessible::SpinBox,     QAccessible::PageTab,     QAccessible::ProgressBar,
        QAccessible::ToolBar,  QAccessible::MenuItem,    QAccessible::Window,      QAccessible::EditableText,
        QAccessible::ScrollBar};
    // An invisible node ends the walk for its whole subtree, so closed sheets and hidden tabs are
    // not judged.
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node || node->state().invisible) return;
        const QString name = node->text(QAccessible::Name);
        // A text counts as spoken wherever it turns up, whether as name, value or description.
        for (auto kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description}) spoken << node->text(kind);
        // Names the culprit in a report by its numeric role and its object name, which may be
        // empty.
        const QString what = QStringLiteral("%1 %2").arg(int(node->role())).arg(node->object() ? node->object()->objectName() : QString());
        // A field may be named by what it holds (the language picker's current row).
        const bool fieldWithValue = node->role() == QAccessible::EditableText && !node->text(QAccessible::Value).isEmpty();
        if (named.contains(node->role()) && name.trimmed().isEmpty() && !fieldWithValue) problems << "unnamed " + what;
        // Compares Qt Quick's own enabled state with the one reported to screen readers. Nodes
        // that are not items, such as the window, are passed over here.
        auto* item = qobject_cast<QQuickItem*>(node->object());
        if (item && !item->isEnabled() && !node->state().disabled) problems << "disabled but reported usable: " + what;
        if (node->role() == QAccessible::StaticText && node->state().focusable) problems << "label reported focusable: " + what;
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    // The first pass has to finish before the texts are compared, because a text may be spoken by
    // a node far from it in the tree.
    walk(QAccessible::queryAccessibleInterface(window));

    // Hidden items and fully transparent ones are skipped along with their children, since nobody
    // sees those texts.
    std::function<void(QQuickItem*)> texts = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() == 0) return;
        // inherits() also catches types derived from the built-in text item.
        if (item->inherits("QQuickText")) {
            const QString text = item->property("text").toString().trimmed();
            // Part of a longer string is enough: "Stop" is heard if some node says "Stop
            // captions".
            const bool heard = std::any_of(spoken.begin(), spoken.end(), [&](const QString& s) { return s.contains(text); });
            if (!text.isEmpty() && !heard) problems << QStringLiteral("text not exposed: \"%1\"").arg(text);
        }
        for (QQuickItem* child : item->childItems()) texts(child);
    };
    texts(window->contentItem());
    return problems;
}

}  // namespace

// The tests drive the QML through object names, so renaming an object in the QML breaks them. Each
// test builds its own application or view on the empty stores that init() leaves behind. Functions
// ending in _data supply the rows for the function of the same name.
class ViewTests : public QObject {
    Q_OBJECT

private slots:
    void init() { resetStores(); }

    // Each row is one run of the test below, and the column names must match its QFETCH names.
    // "preparing" is the one phase in which the session button is disabled.
    void sessionControlsFollowThePhase_data() {
        QTest::addColumn<SessionPhase>("phase");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("buttonEnabled");
        QTest::addColumn<QString>("pauseSymbol");  // empty: no pause button
        QTest::newRow("idle") << SessionPhase::idle << "Start captions" << true << "";
        QTest::newRow("preparing") << SessionPhase::preparing << "Loading models…" << false << "";
        QTest::newRow("running") << SessionPhase::running << "Stop" << true << "pause.fill";
        QTest::newRow("paused") << SessionPhase::paused << "Stop" << true << "play.fill";
    }
    // The phase is set straight on the state, with no session running, so that the QML bindings
    // are tested alone and "preparing" can be held for as long as needed.
    void sessionControlsFollowThePhase() {
        QFETCH(SessionPhase, phase);
        QFETCH(QString, title);
        QFETCH(bool, buttonEnabled);
        QFETCH(QString, pauseSymbol);
        auto app = makeApp();
        app->appState().setPhase(phase);
        QObject* window = app->mainWindow();
        QCOMPARE(textOf(window, "sessionButton"), title);
        QCOMPARE(enabled(window, "sessionButton"), buttonEnabled);
        // Every phase but idle shows the stop symbol, "preparing" included, although its button
        // cannot be pressed.
        QCOMPARE(find(window, "sessionButton")->property("symbol").toString(),
                 phase == SessionPhase::idle ? QStringLiteral("captions.bubble") : QStringLiteral("stop.fill"));
        QCOMPARE(shown(window, "pauseButton"), !pauseSymbol.isEmpty());
        if (!pauseSymbol.isEmpty()) {
            QCOMPARE(find(window, "pauseButton")->property("symbol").toString(), pauseSymbol);
            QCOMPARE(textOf(window, "pauseTooltip"),
                     phase == SessionPhase::running ? QStringLiteral("Pause captions") : QStringLiteral("Resume captions"));
        }
        // Language, source and detection are fixed once a session begins to load, so all three
        // controls are locked in every phase but idle.
        const bool idle = phase == SessionPhase::idle;
        QCOMPARE(enabled(window, "languagePicker"), idle);
        QCOMPARE(enabled(window, "sourceMenuButton"), idle);
        QCOMPARE(enabled(window, "detectLanguageToggle"), idle);
        QCOMPARE(shown(window, "activityRow"), phase == SessionPhase::running || phase == SessionPhase::paused);
    }

    // Goes through a whole session by its buttons. Invoking "clicked" emits the signal directly,
    // which runs the QML handler but tests neither the mouse position nor whether the button is
    // enabled.
    void sessionButtonRunsTheSession() {
        auto app = makeApp();
        AppState& state = app->appState();
        QObject* window = app->mainWindow();
        QMetaObject::invokeMethod(find(window, "sessionButton"), "clicked");
        // Starting takes time, as the models are prepared first, so this waits; pausing and
        // resuming below take effect within the call and are compared at once.
        QVERIFY(waitUntil([&] { return state.sessionPhase() == SessionPhase::running; }));
        QCOMPARE(textOf(window, "pauseTooltip"), QStringLiteral("Pause captions"));
        QMetaObject::invokeMethod(find(window, "pauseButton"), "clicked");
        QCOMPARE(state.sessionPhase(), SessionPhase::paused);
        QCOMPARE(textOf(window, "pauseTooltip"), QStringLiteral("Resume captions"));
        QMetaObject::invokeMethod(find(window, "pauseButton"), "clicked");
        QCOMPARE(state.sessionPhase(), SessionPhase::running);
        QMetaObject::invokeMethod(find(window, "sessionButton"), "clicked");
        // Stopping is asynchronous too. The state asks for the summary first, and the sheet's
        // window follows.
        QVERIFY(waitUntil([&] { return state.showSummary(); }));
        // The summary sheet comes up; "Done" dismisses it.
        QVERIFY(waitUntil([&] { return shown(window, "summarySheet"); }));
        QMetaObject::invokeMethod(find(window, "doneButton"), "clicked");
        QVERIFY(!state.showSummary());
        QVERIFY(!shown(window, "summarySheet"));
    }

    // Listening begins strictly above 0.02: that level itself still reads as waiting, while 0.021
    // does not. A paused session reads "Paused" at any level, shown here with 0.9 and 0.
    void activityBadge_data() {
        QTest::addColumn<SessionPhase>("phase");
        QTest::addColumn<float>("level");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("style");
        QTest::newRow("silence") << SessionPhase::running << 0.0f << "Waiting for speech" << "waiting";
        QTest::newRow("exactly 0.02") << SessionPhase::running << 0.02f << "Waiting for speech" << "waiting";
        QTest::newRow("above 0.02") << SessionPhase::running << 0.021f << "Listening" << "listening";
        QTest::newRow("paused, loud") << SessionPhase::paused << 0.9f << "Paused" << "waiting";
        QTest::newRow("paused, quiet") << SessionPhase::paused << 0.0f << "Paused" << "waiting";
    }
    void activityBadge() {
        QFETCH(SessionPhase, phase);
        QFETCH(float, level);
        QFETCH(QString, text);
        QFETCH(QString, style);
        auto app = makeApp();
        // Phase and level are both set by hand, so no audio can change the level between here and
        // the checks.
        app->appState().setPhase(phase);
        app->appState().setInputLevel(level);
        QObject* badge = find(app->mainWindow(), "activityBadge");
        QCOMPARE(badge->property("text").toString(), text);
        QCOMPARE(badge->property("style").toString(), style);
        // The meter shows nothing while paused.
        QCOMPARE(find(app->mainWindow(), "levelMeter")->property("value").toDouble(),
                 phase == SessionPhase::paused ? 0.0 : double(level));
    }

    // The language travels as an int because the picker's index is the same number as the enum
    // value. The Italian row shows the general wording, in contrast to the four languages with a
    // name of their own.
    void captionsValueFollowsTheLanguage_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("shown");
        QTest::newRow("fr-FR") << int(SpokenLanguage::frFR) << "FALC (Facile à Lire et à Comprendre)";
        QTest::newRow("en-US") << int(SpokenLanguage::enUS) << "Easy English / Plain English";
        QTest::newRow("de-DE") << int(SpokenLanguage::deDE) << "Leichte Sprache";
        QTest::newRow("es-US") << int(SpokenLanguage::esUS) << "Lectura Fácil";
        QTest::newRow("it-IT") << int(SpokenLanguage::itIT) << "Easy-to-Read / Plain Language";
    }
    // The QFETCH below declares a local variable named `shown`, which hides the helper of that
    // name in this function.
    void captionsValueFollowsTheLanguage() {
        QFETCH(int, language);
        QFETCH(QString, shown);
        auto app = makeApp();
        QObject* picker = find(app->mainWindow(), "languagePicker");
        // One row per spoken language; a language added to the enum changes this number and the
        // one in the language names test.
        QCOMPARE(picker->property("count").toInt(), 30);
        // Choosing from the picker writes the state's language.
        picker->setProperty("currentIndex", language);
        // Setting the index from code is not a user's choice, so the signal that carries the
        // choice is emitted by hand with the same index.
        QMetaObject::invokeMethod(picker, "activated", Q_ARG(int, language));
        QCOMPARE(int(app->appState().language()), language);
        QCOMPARE(textOf(app->mainWindow(), "captionsValue"), shown);
    }

    // The first row keeps the user's wish while the models are absent: the toggle stays checked
    // but is disabled, and the session would run on the demo backends.
    void modelControlsFollowTheInstalledModels_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("useModels");
        QTest::addColumn<bool>("toggleEnabled");
        QTest::addColumn<QString>("footer");
        QTest::addColumn<QString>("backendLine");
        const QString demo = "Demo backends — enable on-device models above";
        QTest::newRow("missing, wanted") << false << true << false
                                         << "Install the models from Settings to enable real captioning." << demo;
        QTest::newRow("installed, off") << true << false << true
                                        << "Real ASR + simplifier, running entirely on this computer." << demo;
        QTest::newRow("installed, on") << true << true << true
                                       << "Real ASR + simplifier, running entirely on this computer."
                                       << "On-device models: Nemotron ASR + Qwen3 simplifier";
    }
    // With the models installed, the on-device builders are replaced by fakes, so nothing tries to
    // load the placeholder files.
    void modelControlsFollowTheInstalledModels() {
        QFETCH(bool, installed);
        QFETCH(bool, useModels);
        QFETCH(bool, toggleEnabled);
        QFETCH(QString, footer);
        QFETCH(QString, backendLine);
        auto app = makeApp();
        if (installed) {
            installRealBackendModels();
            // The null gate lets the recogniser be built without delay. The simplifier's own gate
            // stays shut, which does not matter because no session is started here.
            FakeBuilders fake{nullptr, std::make_shared<GatedSimplifier>()};
            app->appState().setRealBackendBuilders(fake.builders());
            // The window was made before the files were written, so the model state has to be read
            // from disk again.
            app->controlViewSupport().refreshModelState();
        }
        app->appState().setUseRealBackends(useModels);
        QObject* window = app->mainWindow();
        QCOMPARE(enabled(window, "useModelsToggle"), toggleEnabled);
        QCOMPARE(find(window, "useModelsToggle")->property("checked").toBool(), useModels);
        // The footer text is looked up by its wording among all the window's object children, and
        // it has to be visible as well as present.
        bool footerShown = false;
        for (QObject* text : window->findChildren<QObject*>())
            if (text->property("text").toString() == footer && text->property("visible").toBool()) footerShown = true;
        QVERIFY(footerShown);
        QCOMPARE(textOf(window, "backendLine"), backendLine);
        // Not while a session runs.
        app->appState().setPhase(SessionPhase::running);
        // In the "missing" row the toggle was disabled before; the two installed rows show that
        // the running phase alone disables it.
        QVERIFY(!enabled(window, "useModelsToggle"));
    }

    // Status and error are independent rows. Both can show at once, with the status above the
    // error.
    void statusAndErrorRows() {
        auto app = makeApp();
        AppState& state = app->appState();
        QObject* window = app->mainWindow();
        QVERIFY(!shown(window, "statusRow") && !shown(window, "errorText"));
        state.setStatusMessage(QStringLiteral("Loading speech recognizer…"));
        state.setErrorMessage(QStringLiteral("Could not start the session: boom"));
        QVERIFY(shown(window, "statusRow") && shown(window, "errorText"));
        QCOMPARE(textOf(window, "statusText"), QStringLiteral("Loading speech recognizer…"));
        QCOMPARE(textOf(window, "errorText"), QStringLiteral("Could not start the session: boom"));
        // A layout places its items only after events have been served, so the order of the two
        // rows is polled.
        QVERIFY(waitUntil([&] {
            return find(window, "statusRow")->property("y").toDouble() < find(window, "errorText")->property("y").toDouble();
        }));
    }

    // The rows are the three built-in sources, then the chosen file if there is one, then the
    // capturable applications in the order given.
    void sourceMenuRows() {
        auto app = makeApp();
        AppState& state = app->appState();
        // Reads the labels from the state's own list, so this part needs no open menu.
        auto labels = [&] {
            QStringList list;
            for (const auto& option : state.sourceOptions()) list << option.toMap()["label"].toString();
            return list;
        };
        state.setCapturableApps({});  // whatever the sound server listed when the window came up
        QCOMPARE(labels(), (QStringList{"Demo conversation (built-in)", "Microphone", "System audio"}));
        state.setCapturableApps({{7, "Lecture Player"}, {9, "Radio"}});
        state.setChosenAudioFile(QUrl::fromLocalFile("/tmp/class.wav"));
        QCOMPARE(labels(), (QStringList{"Demo conversation (built-in)", "Microphone", "System audio",
                                        "File: class.wav", "Lecture Player", "Radio"}));
        // Index 5 is the sixth row: demo 0, microphone 1, system audio 2, the file 3, "Lecture
        // Player" 4 and "Radio" 5. The selection must carry that application's id, 9, and its
        // name.
        state.selectSourceOption(5);
        QVERIFY(state.sourceSelection() == SourceSelection::process(9, "Radio"));
        QObject* window = app->mainWindow();
        QCOMPARE(textOf(window, "sourceMenuTitle"), QStringLiteral("Radio"));
        state.selectSourceOption(0);
        // The button uses a shorter title than the menu row, which reads "Demo conversation
        // (built-in)".
        QCOMPARE(textOf(window, "sourceMenuTitle"), QStringLiteral("Demo"));
    }

    // Two menus are tested: the source menu with the keyboard, then the export menu with the
    // mouse.
    void aChoiceClosesItsMenu() {
        auto app = makeApp();
        AppState& state = app->appState();
        QQuickWindow* window = app->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window, kGuardMs));
        state.setCapturableApps({{7, "Lecture Player"}});
        QObject* menu = find(window, "sourceMenu");
        QMetaObject::invokeMethod(menu, "open");
        // "opened" turns true once the opening transition is over; before that, the rows may not
        // have their final size or take keys.
        QVERIFY(waitUntil([&] { return menu->property("opened").toBool(); }));
        // The item comes back through Q_RETURN_ARG and stays null if the call fails or the index
        // is out of range.
        auto rowAt = [&](int i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            return item;
        };
        // Every row shows its whole label.
        for (int i = 0; i < 4; ++i) {
            // The implicit width is what the full text asks for. If it is larger than the actual
            // width, the label is cut short; half a pixel is allowed for rounding.
            auto* label = rowAt(i)->property("contentItem").value<QQuickItem*>();
            QVERIFY2(label->implicitWidth() <= label->width() + 0.5, qPrintable(rowAt(i)->property("text").toString()));
        }
        // Chosen with the keyboard: down to the fourth row, then Return.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        // No row is highlighted when the menu opens, so the first press lands on row 0 and the
        // fourth on row 3, the application added above.
        for (int i = 0; i < 4; ++i) QTest::keyClick(window, Qt::Key_Down);
        QVERIFY(rowAt(3)->property("highlighted").toBool());
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return !menu->property("visible").toBool(); }));
        QVERIFY(state.sourceSelection() == SourceSelection::process(7, "Lecture Player"));

        // The export menu is gone before the save dialog comes up.
        state.setFinishedSession(std::make_shared<SessionStore>(SessionConfiguration{}), nullptr);
        // The summary needs a finished session, since without one its export button is not shown.
        // An empty store is enough for this test.
        state.setShowSummary(true);
        auto* summary = qobject_cast<QQuickWindow*>(find(window, "summarySheet"));
        QVERIFY(waitUntil([&] { return summary->isVisible(); }));
        QVERIFY(QTest::qWaitForWindowExposed(summary, kGuardMs));
        QObject* exportMenu = find(summary, "exportMenu");
        // The replacement save panel notes whether the menu is still visible when it is called,
        // then returns nothing, as if the user had cancelled. The flag starts out true, so it can
        // pass only if the panel really ran after the menu had closed.
        int dialogs = 0;
        bool menuShownUnderDialog = true;
        app->sessionExport().setSavePanel([&](const QString&) -> std::optional<QUrl> {
            ++dialogs;
            menuShownUnderDialog = exportMenu->property("visible").toBool();
            return std::nullopt;
        });
        QMetaObject::invokeMethod(exportMenu, "open");
        QVERIFY(waitUntil([&] { return exportMenu->property("opened").toBool(); }));
        auto* item = qobject_cast<QQuickItem*>(find(summary, "exportItem_2"));
        // A real mouse click in the middle of the item, because the menu must close by itself as
        // it does for a user; emitting the item's signal would bypass that.
        QTest::mouseClick(summary, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QVERIFY(waitUntil([&] { return dialogs == 1; }));
        QVERIFY(!menuShownUnderDialog);
    }

    // The shortcut has to work in two separate windows. The panel takes no focus by default, so
    // its key event is sent to it directly.
    void settingsShortcutFromTheMainWindowAndThePanel() {
        auto app = makeApp();
        QQuickWindow* window = app->mainWindow();
        // Moves the main window away from the screen edge, leaving room for the settings window to
        // be centred over it without being pushed back.
        window->setPosition(400, 100);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(settings->isVisible());
        // Placed over the main window, inside the screen.
        QVERIFY(QRect(0, 0, 1366, 768).contains(settings->geometry()));
        // One pixel of difference is allowed, because the centre of a window with an even width
        // falls between two pixels.
        QVERIFY(qAbs(settings->geometry().center().x() - window->geometry().center().x()) <= 1);
        // Escape closes it.
        settings->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(settings, kGuardMs));
        QTest::keyClick(settings, Qt::Key_Escape);
        QVERIFY(!settings->isVisible());

        SessionRunner& session = app->session();
        session.start();
        // The panel does not exist until the session has got far enough, so sidebar() stays null
        // for a while after start().
        QVERIFY(waitUntil([&] { return session.sidebar() != nullptr; }));
        QTest::keyClick(session.sidebar()->panel(), Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(settings->isVisible());
        // The session is ended before the application object goes out of scope, so no worker is
        // still running when the windows are destroyed.
        QVERIFY(stopAndWait(session));
    }

    // The settings view lives on after its window closes. Values left in it would therefore come
    // back at the next showing unless they are cleared.
    void settingsTokenRowOnFirstShowAndAfterClosing() {
        auto app = makeApp();
        app->showSettings();
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(QTest::qWaitForWindowExposed(settings, kGuardMs));
        QObject* view = find(settings, "settingsView");
        // A stored token is found while another tab is shown; the Models tab then lays out right.
        view->setProperty("tokenSaved", true);
        find(settings, "settingsTabs")->setProperty("currentIndex", 1);
        auto* saved = qobject_cast<QQuickItem*>(find(settings, "tokenSavedLabel"));
        auto* remove = qobject_cast<QQuickItem*>(find(settings, "removeTokenButton"));
        // Waits for the finished layout: the label has a width, is fully opaque and begins to the
        // right of the button's right edge. Both boxes are mapped to the scene, since the two
        // items may have different parents.
        QVERIFY(waitUntil([&] {
            const QRectF a = saved->mapRectToScene(QRectF(0, 0, saved->width(), saved->height()));
            const QRectF b = remove->mapRectToScene(QRectF(0, 0, remove->width(), remove->height()));
            return saved->width() > 0 && saved->opacity() == 1 && a.left() >= b.right();
        }));

        // A token typed but not saved is gone when the window comes back.
        view->setProperty("hfToken", "hf_typed");
        settings->close();
        // The view is asked again only after the window is really hidden, so that showing it
        // counts as a new appearance.
        QVERIFY(waitUntil([&] { return !settings->isVisible(); }));
        app->showSettings();
        QCOMPARE(view->property("hfToken").toString(), QString());
        QCOMPARE(textOf(settings, "tokenField"), QString());
    }

    // Each name is set between U+2068 and U+2069, the Unicode marks that isolate a piece of text,
    // so that its direction does not spread to the rest of the line.
    void languageNamesAllReadNativeNameFirst() {
        const QStringList names = languageNames();
        QCOMPARE(names.size(), 30);
        // Left alone, the Arabic name would make its whole line right-to-left.
        QVERIFY(QString::fromStdString(SpokenLanguage(SpokenLanguage::arSA).displayName()).isRightToLeft());
        // isRightToLeft() judges by the first strongly directed character outside such isolates,
        // which for the Arabic row is the "A" of "(Arabic)".
        for (const QString& name : names) QVERIFY2(!name.isRightToLeft(), qPrintable(name));
        QCOMPARE(names[5], QChar(0x2068) + QStringLiteral("العربية") + QChar(0x2069) + QStringLiteral(" (Arabic)"));
        // Left-to-right names carry the marks too, so all the lines are built the same way.
        QCOMPARE(names[0], QChar(0x2068) + QStringLiteral("Français") + QChar(0x2069) + QStringLiteral(" (France)"));
    }

    // Computes the WCAG contrast of the theme's text colours against every surface they lie on, in
    // the light and the dark appearance. Normal text needs a ratio of 4.5 to 1. Translucent
    // colours are blended first, because a ratio means something only between opaque colours.
    void textReadsAtFourAndAHalfToOneInBothAppearances() {
        QQmlEngine engine;
        prepareQmlEngine(engine);
        QQmlComponent component(&engine);
        // A small QML object exposes Theme as a property, which is how the C++ side gets hold of
        // it.
        component.setData("import QtQuick\nimport Orvella\nQtObject { property var theme: Theme }\n", QUrl());
        std::unique_ptr<QObject> holder(component.create());
        QVERIFY2(holder, qPrintable(component.errorString()));
        QObject* theme = holder->property("theme").value<QObject*>();
        QVERIFY(theme);
        // Colours are looked up by name when called, so the same lambda gives new values after the
        // palette has changed.
        auto color = [&](const char* role) { return theme->property(role).value<QColor>(); };
        // Ordinary blending: the top colour weighted by its alpha plus the lower one weighted by
        // the rest. White at alpha 0.5 over black gives a mid grey of 0.5 in each channel. The
        // lower colour is taken as opaque.
        auto over = [](const QColor& top, const QColor& below) {
            const double a = top.alphaF();
            return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                                    float(top.greenF() * a + below.greenF() * (1 - a)),
                                    float(top.blueF() * a + below.blueF() * (1 - a)));
        };
        // The WCAG relative luminance: each sRGB channel is made linear, then weighted, green most
        // and blue least. Black gives 0 and white 1.
        auto luminance = [](const QColor& c) {
            auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        // Runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05). Sorting
        // by luminance makes the order of the arguments irrelevant.
        auto ratio = [&](const QColor& a, const QColor& b) {
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        auto withAlpha = [](QColor c, double alpha) {
            c.setAlphaF(float(alpha));
            return c;
        };
        // The palette belongs to the whole application, so it is put back at the end for the tests
        // that follow.
        const QPalette original = QGuiApplication::palette();
        for (const bool dark : {false, true}) {
            QPalette palette = original;
            palette.setColor(QPalette::Window, dark ? QColor("#202020") : QColor("#efefef"));
            QGuiApplication::setPalette(palette);
            // The theme learns of a new palette through an event. Reading colours before it has
            // switched would test the previous appearance twice.
            QVERIFY(waitUntil([&] { return theme->property("dark").toBool() == dark; }));
            const QColor window = color("windowBackground");
            // Without a compositor the panel's glass lies over black.
            const QColor glass = over(color("glass"), Qt::black);
            // The order matters: the loop over the coloured texts takes the first four surfaces
            // only. A new surface meant for grey text alone belongs after "toolbar".
            const std::vector<std::pair<const char*, QColor>> surfaces{
                {"window", window},
                {"form plate", over(color("plate"), window)},
                {"card", color("secondaryWindowBackground")},
                {"toolbar", color("toolbarBackground")},
                {"badge capsule", over(color("quaternary"), window)},
                {"panel glass", glass},
                {"hovered card", over(color("quaternary"), glass)},
                {"simplified card", over(color("quinary"), glass)},
                {"reversion tint", over(withAlpha(color("reversionColor"), 0.35), glass)},
            };
            // Three grey levels on nine surfaces make 27 checks for each appearance. A failure
            // names the text role, the surface, the appearance and the ratio reached.
            for (const char* role : {"primary", "secondary", "tertiary"})
                for (const auto& [surface, background] : surfaces)
                    QVERIFY2(ratio(color(role), background) >= 4.5,
                             qPrintable(QStringLiteral("%1 on %2 (%3): %4").arg(role, surface, dark ? "dark" : "light")
                                            .arg(ratio(color(role), background))));
            // Coloured text is checked on the window, the form plate, the card and the toolbar.
            // The vector built in the loop header lives until the loop ends.
            for (const char* role : {"green", "red", "accent", "orangeText"})
                for (const auto& [surface, background] : std::vector(surfaces.begin(), surfaces.begin() + 4))
                    QVERIFY2(ratio(color(role), background) >= 4.5,
                             qPrintable(QStringLiteral("%1 on %2 (%3): %4").arg(role, surface, dark ? "dark" : "light")
                                            .arg(ratio(color(role), background))));
            // A switch that is off stands out from the form plate it sits on.
            QVERIFY(ratio(color("switchTrackOff"), over(color("plate"), window)) >= 3.0);
            // White on the filled buttons, black on the reversion badge.
            QVERIFY(ratio(Qt::white, color("accentFill")) >= 4.5);
            QVERIFY(ratio(Qt::white, color("redFill")) >= 4.5);
            // The badge itself is translucent, so its 0.9 tint is blended over the window before
            // the black is measured against it.
            QVERIFY(ratio(color("onReversion"), over(withAlpha(color("reversionColor"), 0.9), window)) >= 4.5);
        }
        QGuiApplication::setPalette(original);
    }

    // With both a Wayland and an X display, X11 through XWayland is chosen, unless the user has
    // named a platform. Where Qt stays on Wayland, the input method becomes "none" if none is set;
    // without a Wayland display both choices are left to Qt.
    void platformForTheSession_data() {
        QTest::addColumn<QString>("variables");  // NAME=value, separated by spaces
        QTest::addColumn<QString>("platform");   // empty: left to Qt
        QTest::addColumn<QString>("inputMethod");
        QTest::newRow("X11 session") << "XDG_SESSION_TYPE=x11 DISPLAY=:0" << "" << "";
        QTest::newRow("Wayland with XWayland") << "XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0 DISPLAY=:0" << "xcb" << "";
        // WAYLAND_DISPLAY alone marks a Wayland session, even if XDG_SESSION_TYPE is absent.
        QTest::newRow("Wayland display only") << "WAYLAND_DISPLAY=wayland-0 DISPLAY=:1" << "xcb" << "";
        QTest::newRow("Wayland without XWayland") << "XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0" << "" << "none";
        QTest::newRow("native Wayland forced") << "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-0 DISPLAY=:0" << "" << "none";
        // An input method variable that is present but empty counts as not set; the next row shows
        // that a real value is respected.
        QTest::newRow("forced, input method empty") << "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-0 QT_IM_MODULE=" << "" << "none";
        QTest::newRow("forced, input method set") << "QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-0 QT_IM_MODULE=ibus" << "" << "";
        QTest::newRow("user's own platform") << "QT_QPA_PLATFORM=offscreen WAYLAND_DISPLAY=wayland-0 DISPLAY=:0" << "" << "";
        QTest::newRow("no display at all") << "" << "" << "";
    }
    void platformForTheSession() {
        QFETCH(QString, variables);
        QFETCH(QString, platform);
        QFETCH(QString, inputMethod);
        QHash<QByteArray, QByteArray> environment;
        // Everything after the first "=" is the value, so "QT_IM_MODULE=" enters the map with an
        // empty value, which differs from being absent.
        for (const QString& pair : variables.split(' ', Qt::SkipEmptyParts))
            environment.insert(pair.section('=', 0, 0).toUtf8(), pair.section('=', 1).toUtf8());
        // The choice is made from the map passed in and not from the process environment, so the
        // result does not depend on the machine that runs the test.
        const auto choice = PlatformChoice::forEnvironment(environment);
        // "No choice" and an empty string compare as equal here, which lets the rows write an
        // empty text for "left to Qt".
        QCOMPARE(QString::fromUtf8(choice.platform.value_or(QByteArray())), platform);
        QCOMPARE(QString::fromUtf8(choice.inputMethod.value_or(QByteArray())), inputMethod);
    }

    // Visits each window in the order a user meets them: set-up, main window, settings, transcript
    // panel, summary. Set-up is left undone so that its sheet appears first.
    void everyWindowSpeaksItsContents() {
        auto app = makeApp(false);
        AppState& state = app->appState();
        QQuickWindow* window = app->mainWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window, kGuardMs));
        // As a screen reader would: the controls made so far hear that accessibility is on.
        QAccessible::setActive(true);
        // A failed QVERIFY2 returns only from this lambda. The test is marked as failed, but the
        // remaining windows are still checked and reported.
        auto check = [&](QQuickWindow* w, const QString& where) {
            const QStringList problems = accessibilityProblems(w);
            QVERIFY2(problems.isEmpty(), qPrintable(where + ":\n" + problems.join('\n')));
        };
        auto* setupSheet = qobject_cast<QQuickWindow*>(find(window, "setupSheet"));
        QVERIFY(waitUntil([&] { return setupSheet->isVisible(); }));
        check(setupSheet, "set-up sheet");
        // Finishing set-up takes the sheet away, so the main window is examined as it looks in
        // daily use.
        app->modelSetup().finishSetup();
        check(window, "main window, idle");

        app->showSettings();
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(QTest::qWaitForWindowExposed(settings, kGuardMs));
        // Repeated after each new window, because controls made since the last call have not yet
        // heard that accessibility is on.
        QAccessible::setActive(true);
        // Only the current tab's contents are visible and the walk skips the rest, so each of the
        // three tabs is brought to the front in turn.
        for (int tab = 0; tab < 3; ++tab) {
            find(settings, "settingsTabs")->setProperty("currentIndex", tab);
            check(settings, QStringLiteral("settings, tab %1").arg(tab));
        }
        settings->hide();

        app->session().start();
        // makeApp() plays four bursts, which give the four sentences needed for the four statuses
        // below.
        QVERIFY(waitUntil([&] { return state.transcript().size() >= 4; }));
        app->session().pause();
        QAccessible::setActive(true);
        // One example of each kind of card, so that the texts of all four are looked for among the
        // spoken ones.
        const std::vector<Status> statuses{Status::verbatim(), Status::simplified("Court.", true), Status::offTarget(),
                                           Status::notSimplifiable()};
        for (int i = 0; i < int(statuses.size()); ++i) state.transcriptModel()->setStatus(i, statuses[size_t(i)]);
        // The statuses were written straight into the model, so the state's change signal is sent
        // by hand for whatever listens to it.
        emit state.transcriptChanged();
        QQuickWindow* panel = app->session().sidebar()->panel();
        // Made tall enough to show all four cards at once, since cards outside the visible part
        // might not exist.
        panel->resize(400, 1400);
        QVERIFY(QTest::qWaitForWindowExposed(panel, kGuardMs));
        QAccessible::setActive(true);
        check(window, "main window, paused");
        check(panel, "transcript panel");
        // The rows tell their state.
        const QString row = "row_" + QString::fromStdString(state.transcript()[1].id.uuidString());
        // Row 1 was given a simplified text with low confidence, so its name must be the new text
        // and its description must begin with the warning.
        QAccessibleInterface* simplified = QAccessible::queryAccessibleInterface(find(panel, qPrintable(row)));
        QCOMPARE(simplified->text(QAccessible::Name), QStringLiteral("Court."));
        QVERIFY(simplified->text(QAccessible::Description).startsWith("~ simplified — may not be exact"));

        QVERIFY(stopAndWait(app->session()));
        auto* summary = qobject_cast<QQuickWindow*>(find(window, "summarySheet"));
        QVERIFY(waitUntil([&] { return summary->isVisible(); }));
        QAccessible::setActive(true);
        check(summary, "summary sheet");
    }

    // One continuous walk through the application without a mouse. Each step starts from the focus
    // the previous one left, so the order of the steps matters.
    void theMainFlowWithTheKeyboardAlone() {
        auto app = makeApp();
        AppState& state = app->appState();
        // Starts on another source than the demo, so that choosing the demo row later is a real
        // change.
        state.setSourceSelection(SourceSelection::systemAudio());
        QQuickWindow* window = app->mainWindow();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        // Tab until the named control has the focus; the focus must show at every step.
        auto tabTo = [&](QQuickWindow* w, const char* name) {
            // Twenty presses are more than a window's tab chain should need; reaching the limit
            // means that the control is not in the chain.
            for (int i = 0; i < 20; ++i) {
                QTest::keyClick(w, Qt::Key_Tab);
                QQuickItem* focus = w->activeFocusItem();
                // No focused item at all ends the search, as Tab could then lead nowhere.
                if (!focus) return false;
                if (!focus->property("visualFocus").toBool()) {
                    qWarning() << "focus not shown on" << focus;
                    return false;
                }
                if (focus->objectName() == QLatin1String(name)) return true;
            }
            return false;
        };
        auto key = [&](QQuickWindow* w, Qt::Key k, Qt::KeyboardModifiers m = {}) { QTest::keyClick(w, k, m); };

        // The language: the picker steps with the arrow keys.
        QVERIFY(tabTo(window, "languagePicker"));
        // The first two languages are French and American English, so one step down from the
        // default reaches the second.
        key(window, Qt::Key_Down);
        QCOMPARE(state.language(), SpokenLanguage(SpokenLanguage::enUS));
        // The source: open the menu, go to the demo row, choose it.
        QVERIFY(tabTo(window, "sourceMenuButton"));
        key(window, Qt::Key_Space);
        QObject* menu = find(window, "sourceMenu");
        QVERIFY(waitUntil([&] { return menu->property("opened").toBool(); }));
        // The demo row is the first, and one press of Down from the freshly opened menu highlights
        // it.
        key(window, Qt::Key_Down);
        key(window, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return state.sourceSelection() == SourceSelection::demoClip(); }));
        QVERIFY(waitUntil([&] { return !menu->property("visible").toBool(); }));

        // Start, pause, resume.
        QVERIFY(tabTo(window, "sessionButton"));
        key(window, Qt::Key_Space);
        QVERIFY(waitUntil([&] { return state.sessionPhase() == SessionPhase::running; }));
        // The panel steps further down use the second sentence, so it has to be there before the
        // session is paused.
        QVERIFY(waitUntil([&] { return state.transcript().size() >= 3; }));
        // The offscreen platform activates every window it shows, the panel too; a desktop does not.
        if (!window->isActive()) {
            window->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        }
        QVERIFY(tabTo(window, "pauseButton"));
        key(window, Qt::Key_Space);
        QCOMPARE(state.sessionPhase(), SessionPhase::paused);
        // The second press resumes and the third pauses again, which shows that the focus stays on
        // the button throughout. The session is left paused for the work in the panel.
        key(window, Qt::Key_Space);
        QCOMPARE(state.sessionPhase(), SessionPhase::running);
        key(window, Qt::Key_Space);
        QCOMPARE(state.sessionPhase(), SessionPhase::paused);

        // Into the panel, down to the second sentence, ask for its rewrite, and back.
        key(window, Qt::Key_F6);
        QQuickWindow* panel = app->session().sidebar()->panel();
        QVERIFY(QTest::qWaitForWindowActive(panel, kGuardMs));
        // The focus has to be visible on arrival, not only after the first arrow key.
        QVERIFY(panel->activeFocusItem() && panel->activeFocusItem()->property("visualFocus").toBool());
        // The first card has the focus on entering, so one step leads to the second.
        key(panel, Qt::Key_Down);
        const QString second = "row_" + QString::fromStdString(state.transcript()[1].id.uuidString());
        // Rows are named after their entry's id, which is how the focused item is matched with the
        // sentence in the state.
        QCOMPARE(panel->activeFocusItem(), qobject_cast<QQuickItem*>(find(panel, qPrintable(second))));
        key(panel, Qt::Key_Return);
        // Asked for: simplifying, then its result.
        QVERIFY(waitUntil([&] {
            // Any final status is accepted. Leaving "verbatim" shows that the request was made,
            // and leaving "simplifying" that it was answered.
            const auto kind = state.transcript()[1].status.kind;
            return kind != Status::Kind::verbatim && kind != Status::Kind::simplifying;
        }));
        key(panel, Qt::Key_Escape);
        QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        // Once left, the panel refuses the focus again, as it does when it is made, so it cannot
        // take the keys meant for other windows.
        QVERIFY(panel->flags() & Qt::WindowDoesNotAcceptFocus);

        // Stop with Escape; export from the summary with the keyboard; Return closes it.
        key(window, Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return state.showSummary(); }));
        auto* summary = qobject_cast<QQuickWindow*>(find(window, "summarySheet"));
        QVERIFY(waitUntil([&] { return summary->isVisible(); }));
        summary->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(summary, kGuardMs));
        // Counts the calls of the save panel. Returning nothing stands for a cancelled dialog, so
        // no file is written.
        int exported = 0;
        app->sessionExport().setSavePanel([&](const QString&) -> std::optional<QUrl> {
            ++exported;
            return std::nullopt;
        });
        QVERIFY(tabTo(summary, "exportButton"));
        key(summary, Qt::Key_Space);
        QObject* exportMenu = find(summary, "exportMenu");
        QVERIFY(waitUntil([&] { return exportMenu->property("opened").toBool(); }));
        // The first press highlights the first format; which one it is does not matter here.
        key(summary, Qt::Key_Down);
        key(summary, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return exported == 1; }));
        // The keyboard is back on "Export…"; Return on "Done" closes the sheet.
        QVERIFY(waitUntil([&] { return summary->activeFocusItem() == find(summary, "exportButton"); }));
        QVERIFY(tabTo(summary, "doneButton"));
        key(summary, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return !summary->isVisible(); }));

        // Settings open and close from the keyboard.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window, kGuardMs));
        key(window, Qt::Key_Comma, Qt::ControlModifier);
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(settings->isVisible());
        settings->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(settings, kGuardMs));
        // The settings window is tabbed through as well, so a missing focus mark on the way to
        // this toggle fails the test.
        QVERIFY(tabTo(settings, "showTier1Toggle"));
        key(settings, Qt::Key_Escape);
        QVERIFY(!settings->isVisible());
    }

    // An empty disk is taken as a deliberate choice of demo mode and is left alone. A started but
    // incomplete set is not, so set-up is offered again.
    void setupIsOfferedAgainWhenTheDefaultSetIsIncomplete_data() {
        QTest::addColumn<QString>("onDisk");
        QTest::addColumn<bool>("stillComplete");
        QTest::newRow("all four") << "all" << true;
        QTest::newRow("none") << "none" << true;
        QTest::newRow("partial") << "partial" << false;
        QTest::newRow("a base model only") << "base" << false;
    }
    void setupIsOfferedAgainWhenTheDefaultSetIsIncomplete() {
        QFETCH(QString, onDisk);
        QFETCH(bool, stillComplete);
        const auto required = ModelCatalog::appRequiredModels();
        if (onDisk == "all") installModels(required);
        // The first two required entries stand for a download that was broken off.
        if (onDisk == "partial") installModels({required[0], required[1]});
        // One launch model by itself, with nothing else of the default set; it must count as
        // incomplete too.
        if (onDisk == "base") installModels({ModelCatalog::launchModels().back()});
        Preferences preferences;
        // The flag is set first, as after an earlier set-up, so the only question is whether
        // onAppear() takes it back.
        preferences.setHasCompletedSetup(true);
        AppState state;
        ControlViewSupport support(&state, &preferences, ModelDownloader());
        support.onAppear();
        QCOMPARE(preferences.hasCompletedSetup(), stillComplete);
    }

    // Follows the sheet from its first showing through being closed to a second offer with the
    // models in place.
    void setupSheetCoversTheWindowUntilClosedOrFinished() {
        auto app = makeApp(false);
        QObject* window = app->mainWindow();
        QVERIFY(waitUntil([&] { return shown(window, "setupSheet"); }));
        auto* sheet = qobject_cast<QQuickWindow*>(find(window, "setupSheet"));
        // It fits a 1366 by 768 screen with a desktop panel and a title bar; the buttons stay in view.
        QVERIFY2(sheet->height() + 32 + 30 <= 768, qPrintable(QString::number(sheet->height())));
        // The boxes are mapped to the scene and compared with the window's height, because the
        // items sit at different depths of the layout.
        for (const char* name : {"demoModeButton", "downloadButton", "setupFooter"}) {
            auto* item = qobject_cast<QQuickItem*>(find(sheet, name));
            const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(box.top() >= 0 && box.bottom() <= sheet->height(), name);
        }
        // The content is taller than its scroller, which proves that the buttons stay in view
        // because they are outside it and not because everything happens to fit.
        QVERIFY(find(sheet, "setupScroller")->property("contentHeight").toDouble() >
                find(sheet, "setupScroller")->property("height").toDouble());

        // Closing it is "Continue in demo mode".
        QMetaObject::invokeMethod(sheet, "close");
        // Closing the window records set-up as done, so the sheet does not return at the next
        // start.
        QVERIFY(app->preferences().hasCompletedSetup());
        QVERIFY(!shown(window, "setupSheet"));
        // Read through a separate QSettings object, to show that the flag was stored and not just
        // kept in memory.
        QCOMPARE(QSettings().value("hasCompletedSetup").toBool(), true);

        // Offered again later, it looks at the disk anew.
        installModels(ModelCatalog::appRequiredModels());
        // Clearing the flag is what brings the sheet back. The models were written before this, so
        // the sheet must offer "Continue" in place of demo mode.
        app->preferences().setHasCompletedSetup(false);
        QVERIFY(waitUntil([&] { return shown(window, "setupSheet"); }));
        QVERIFY(shown(sheet, "continueButton") && !shown(sheet, "demoModeButton"));
        QMetaObject::invokeMethod(find(sheet, "continueButton"), "clicked");
        QVERIFY(app->preferences().hasCompletedSetup());
    }

    // The sheet covers the main window, so the quit shortcut has to work in the sheet itself.
    void quitFromTheSetupSheet() {
        auto app = makeApp(false);
        auto* sheet = qobject_cast<QQuickWindow*>(find(app->mainWindow(), "setupSheet"));
        QVERIFY(waitUntil([&] { return sheet->isVisible(); }));
        sheet->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(sheet, kGuardMs));
        // Only the request is observed. The signal must come exactly once, which also rules out
        // two windows answering the same key.
        QSignalSpy quit(app.get(), &OrvellaApp::quitRequested);
        QTest::keyClick(sheet, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    // The button closes the settings and clears the set-up flag, which in turn brings up the sheet
    // over the main window.
    void settingsOffersSetUpAgain() {
        auto app = makeApp();
        app->showSettings();
        QQuickWindow* settings = app->settingsWindow();
        find(settings, "settingsTabs")->setProperty("currentIndex", 1);
        QVERIFY(shown(settings, "setupModelsButton"));
        QCOMPARE(textOf(settings, "setupModelsButton"), QStringLiteral("Set up models…"));
        QMetaObject::invokeMethod(find(settings, "setupModelsButton"), "clicked");
        QVERIFY(!settings->isVisible());
        QVERIFY(!app->preferences().hasCompletedSetup());
        QVERIFY(waitUntil([&] { return shown(app->mainWindow(), "setupSheet"); }));
        // Nothing is installed in this test's store, so the sheet offers demo mode.
        QVERIFY(shown(app->mainWindow(), "demoModeButton"));
    }

    // Closes the window during a running session and follows what becomes of the event loop, the
    // panel and the audio source.
    void closingTheMainWindowEndsTheApplication() {
        auto app = makeApp();
        AppState& state = app->appState();
        SessionRunner& session = app->session();
        // A weak pointer watches the source without keeping it alive, so it can tell later whether
        // anything still holds it.
        std::weak_ptr<AudioSource> source;
        session.setSourceMaker([&](const SourceSelection&) {
            auto made = std::make_shared<ScriptedAudioSource>(burstPattern(2));
            source = made;
            return made;
        });
        session.start();
        QVERIFY(waitUntil([&] { return state.sessionPhase() == SessionPhase::running; }));
        // The stop may finish before the event loop ends, and the panel go with it.
        QPointer<QQuickWindow> panel = session.sidebar()->panel();
        QVERIFY(panel->isVisible());

        // The close is posted with a zero timer, so it happens once exec() is running; closing
        // earlier could ask a loop to quit that has not begun.
        QTimer::singleShot(0, app->mainWindow(), [&] { app->mainWindow()->close(); });
        // If closing does not end the loop, this leaves it after 10 s with status 1, and the
        // comparison fails instead of hanging.
        QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!panel || !panel->isVisible());
        // The panel's frame must have been saved on the way out, so that the next start can
        // restore it.
        QVERIFY(SidebarPanelController::savedFrame().has_value());
        // The session ends with the application; its record is not kept.
        app.reset();
        // An expired pointer proves that the session has let go of its source along with the
        // application.
        QVERIFY(source.expired());
    }

    // Takes the sheet through its states in order: models missing, downloading, failed, retried,
    // installed.
    void setupSheetDownloadsFromTheHub() {
        // The first entry is held; the third is missing from the hub until the retry.
        HubServer hub;
        // Four files in three entries. The second has two files, so progress counted by file would
        // differ from progress counted by entry.
        const std::vector<ModelEntry> entries{fixtureEntry("first"), fixtureEntry("second", 2), fixtureEntry("third")};
        serve(hub, entries[0], true);
        serve(hub, entries[1]);
        QTemporaryDir store;
        auto downloader = std::make_shared<const ModelDownloader>(
            std::filesystem::path(store.path().toStdString()), ModelDownloader::Session{hub.baseAddress(), kGuardSeconds, 0});
        Preferences preferences;
        ModelSetup setup(&preferences, downloader, entries);
        // Declared after the set-up object and before the view, so the view is destroyed first,
        // then the engine, and the object they refer to last.
        QQmlEngine engine;
        auto view = makeView(engine, "ModelSetupView", {{"setup", QVariant::fromValue(&setup)}});
        QVERIFY(view);

        // Missing: the size hint and both buttons; the size is that of all entries.
        QVERIFY(shown(view.get(), "sizeHint") && shown(view.get(), "downloadButton") && shown(view.get(), "demoModeButton"));
        QVERIFY(!shown(view.get(), "continueButton") && !shown(view.get(), "modelsInstalledLabel"));
        // Three entries of 1,000,000,000 bytes each, taken from the catalog sizes and not from the
        // 1000 bytes the hub really sends.
        QCOMPARE(textOf(view.get(), "downloadButton"), QStringLiteral("Download models (~3 GB)"));
        QVERIFY(textOf(view.get(), "setupFooter").startsWith("Demo mode shows the caption experience"));

        // Downloading: the bar, the button disabled.
        QMetaObject::invokeMethod(find(view.get(), "downloadButton"), "clicked");
        // The state changes within the click, and the held first file keeps it from ending before
        // the checks below.
        QVERIFY(setup.downloading());
        QVERIFY(shown(view.get(), "downloadProgressCard") && !shown(view.get(), "sizeHint"));
        QVERIFY(!enabled(view.get(), "downloadButton"));
        hub.release();

        // Failed at the third entry: the message, the button enabled again, the bar where it stood.
        QVERIFY(waitUntil([&] { return !setup.downloading(); }));
        // Two of three entries were completed, so the bar stands at 2/3 or above but not at the
        // end. The small margin absorbs rounding.
        QVERIFY(setup.progressValue() >= 2.0 / 3.0 - 1e-9 && setup.progressValue() < 1.0);
        QVERIFY(shown(view.get(), "downloadError") && shown(view.get(), "sizeHint"));
        QVERIFY(textOf(view.get(), "downloadError").startsWith("Download failed: "));
        QVERIFY(textOf(view.get(), "downloadError").endsWith(". You can retry, or continue in demo mode."));
        QVERIFY(enabled(view.get(), "downloadButton"));

        // The retry fetches only what is missing and completes.
        serve(hub, entries[2]);
        // The same button starts the retry, and the old error has to disappear at once, not when
        // the retry ends.
        QMetaObject::invokeMethod(find(view.get(), "downloadButton"), "clicked");
        QVERIFY(!shown(view.get(), "downloadError"));
        QVERIFY(waitUntil([&] { return !setup.downloading(); }));
        // The end is exactly 1.0, with no margin for sums of thirds.
        QCOMPARE(setup.progressValue(), 1.0);
        QVERIFY(shown(view.get(), "modelsInstalledLabel") && shown(view.get(), "continueButton"));
        QVERIFY(!shown(view.get(), "downloadButton") && !shown(view.get(), "sizeHint"));
        QCOMPARE(textOf(view.get(), "setupFooter"),
                 QStringLiteral("Ready. Pick a language and an audio source to start live, simplified captions."));
        QMetaObject::invokeMethod(find(view.get(), "continueButton"), "clicked");
        QVERIFY(preferences.hasCompletedSetup());
    }

    // The second of three entries is held back, which freezes the progress after the first.
    void downloadProgressMovesPerEntry() {
        HubServer hub;
        const std::vector<ModelEntry> entries{fixtureEntry("first"), fixtureEntry("second"), fixtureEntry("third")};
        serve(hub, entries[0]);
        serve(hub, entries[1], true);
        serve(hub, entries[2]);
        QTemporaryDir store;
        auto downloader = std::make_shared<const ModelDownloader>(
            std::filesystem::path(store.path().toStdString()), ModelDownloader::Session{hub.baseAddress(), kGuardSeconds, 0});
        Preferences preferences;
        ModelSetup setup(&preferences, downloader, entries);
        setup.startDownload();
        // With three entries pending, the first one's file complete shows a third.
        QVERIFY(waitUntil([&] { return setup.progressValue() >= 1.0 / 3.0 - 1e-9; }));
        // Gives the download time to move on wrongly. The third entry is served without delay, so
        // if it were fetched out of turn the value would pass 1/3.
        QTest::qWait(100);
        QVERIFY(setup.progressValue() <= 1.0 / 3.0 + 1e-9);
        // With the second entry let go, the rest can complete.
        hub.release();
        QVERIFY(waitUntil([&] { return !setup.downloading(); }));
        QVERIFY(setup.allInstalled());
    }

    // Sets one card to each status and checks which of them accept a click, then has two of them
    // answered.
    void sidebarCardsAskOnlyWhenShownAsSpoken() {
        // The simplifier answers only when the test opens its gate, so that a request stays
        // under way while the cards are looked at.
        installRealBackendModels();
        // The test keeps its own pointer to the simplifier, so that it can open the gate later.
        auto simplifier = std::make_shared<GatedSimplifier>();
        FakeBuilders fake{nullptr, simplifier};
        TestApp app;
        AppState& state = app.state;
        state.setRealBackendBuilders(fake.builders());
        state.setUseRealBackends(true);
        // Six bursts give six sentences, one for each of the statuses below.
        app.session.setSourceMaker([](const SourceSelection&) { return std::make_shared<ScriptedAudioSource>(burstPattern(6)); });
        state.setSourceSelection(SourceSelection::demoClip());
        app.session.start();
        QVERIFY(waitUntil([&] { return state.transcript().size() >= 6; }));
        app.session.pause();
        QQuickWindow* panel = app.session.sidebar()->panel();
        panel->resize(400, 1400);
        QVERIFY(QTest::qWaitForWindowExposed(panel, kGuardMs));

        // One card per status: only "verbatim" and "fallback" can be clicked.
        const std::vector<Status> statuses{Status::verbatim(), Status::fallback(), Status::simplified("Court.", false),
                                           Status::offTarget(), Status::notSimplifiable(), Status::simplified("Court.", true)};
        auto* model = state.transcriptModel();
        for (int i = 0; i < int(statuses.size()); ++i) model->setStatus(i, statuses[size_t(i)]);
        // Finds a card by its entry's id; the result is null while the card has not been made.
        auto row = [&](int i) {
            const QString name = "row_" + QString::fromStdString(state.transcript()[size_t(i)].id.uuidString());
            return qobject_cast<QQuickItem*>(find(panel, name.toUtf8().constData()));
        };
        // Waits for the last card to have a height, because the clicks below are computed from the
        // cards' positions.
        QVERIFY(waitUntil([&] { return row(5) && row(5)->height() > 0; }));
        for (int i = 0; i < int(statuses.size()); ++i) {
            QCOMPARE(row(i)->property("clickable").toBool(), statuses[size_t(i)].canBeRequested());
            // A click on a card that cannot be asked for changes nothing.
            if (!statuses[size_t(i)].canBeRequested()) {
                // The point lies near the card's top left corner, mapped to the window, so the
                // click takes the same path as a user's.
                QTest::mouseClick(panel, Qt::LeftButton, {}, row(i)->mapToScene(QPointF(20, 10)).toPoint());
                QVERIFY(state.transcript()[size_t(i)].status == statuses[size_t(i)]);
            }
        }
        // Rows 2 and 5 have the same text and differ only in their confidence flag, so the warning
        // must come from the flag.
        QVERIFY(shown(row(5), "lowConfidenceText") && !shown(row(2), "lowConfidenceText"));
        QVERIFY(shown(row(1), "noteText"));

        // Clicking the spoken card asks for it; meanwhile no card is clickable.
        QTest::mouseClick(panel, Qt::LeftButton, {}, row(0)->mapToScene(QPointF(20, 10)).toPoint());
        QVERIFY(state.transcript()[0].status == Status::simplifying());
        // Row 1 could be clicked a moment ago; the request under way for row 0 is what blocks it.
        QVERIFY(!row(1)->property("clickable").toBool());
        // A gate never closes again, so the second request, for row 1, is answered without further
        // help.
        simplifier->gate.open();
        QVERIFY(waitUntil([&] { return !state.isSimplifying(); }));
        QCOMPARE(state.transcript()[0].status.kind, Status::Kind::simplified);
        QVERIFY(row(1)->property("clickable").toBool());
        QTest::mouseClick(panel, Qt::LeftButton, {}, row(1)->mapToScene(QPointF(20, 10)).toPoint());
        // The fallback card can be asked for again, and this time it ends as simplified.
        QVERIFY(waitUntil([&] { return state.transcript()[1].status.kind == Status::Kind::simplified; }));

        QSignalSpy stopped(&app.session, &SessionRunner::sessionStopped);
        app.session.stop();
        QVERIFY(waitUntil([&] { return stopped.count() > 0; }));
    }

    // Builds the panel without a running session and sets the state by hand, so each display rule
    // can be tested alone.
    void sidebarShowsTheSessionAtAGlance() {
        TestApp app;
        AppState& state = app.state;
        state.setPhase(SessionPhase::running);
        SidebarPanelController controller(&state, &app.session);
        QQuickWindow* panel = controller.panel();
        // The panel stays on top but takes no focus, so it does not take the keyboard from the
        // window the user works in.
        QVERIFY(panel->flags() & Qt::WindowDoesNotAcceptFocus);
        QVERIFY(panel->flags() & Qt::WindowStaysOnTopHint);
        QCOMPARE(panel->minimumSize(), QSize(320, 400));

        // Nothing said yet.
        QVERIFY(shown(panel, "emptyHint") && !shown(panel, "liveLine"));
        QCOMPARE(textOf(panel, "statusLineText"), QStringLiteral("Waiting for speech"));
        // A partial result without text still counts as nothing said, so the hint has to stay.
        state.setPartial(PartialHypothesis{"", "", 0});
        QVERIFY(shown(panel, "emptyHint"));
        state.setPartial(PartialHypothesis{"bonjour tout", "bonjour", 1});
        QVERIFY(!shown(panel, "emptyHint") && shown(panel, "liveLine"));
        QCOMPARE(textOf(panel, "liveLineText"), QStringLiteral("bonjour tout"));

        // The English badge only for English sentences of a session in another language.
        state.appendEntry({UUID(), "Bonjour tout le monde.", "fr", 0, 1});
        state.appendEntry({UUID(), "Sorry I did not understand.", "en", 1, 2});
        // A sentence whose language is unknown gets no badge, as it cannot be called English.
        state.appendEntry({UUID(), "Sans langue.", std::nullopt, 2, 3});
        // The search starts at the sentence's own row, because every row has an object named
        // "englishBadge".
        auto badge = [&](int i) {
            const QString name = "row_" + QString::fromStdString(state.transcript()[size_t(i)].id.uuidString());
            return shown(find(panel, name.toUtf8().constData()), "englishBadge");
        };
        QVERIFY(waitUntil([&] { return find(panel, ("row_" + state.transcript()[2].id.uuidString()).c_str()) != nullptr; }));
        QVERIFY(!badge(0) && badge(1) && !badge(2));
        // In an English session an English sentence is nothing special, so row 1 loses its badge.
        state.setLanguage(SpokenLanguage::enUS);
        QVERIFY(!badge(0) && !badge(1) && !badge(2));

        // Status line rules, in order.
        QCOMPARE(textOf(panel, "statusLineText"), QStringLiteral("Paused — click a sentence to simplify it"));
        // The hint shown until now gives way to a rewrite under way.
        state.transcriptModel()->setStatus(0, Status::simplifying());
        emit state.transcriptChanged();
        QCOMPARE(textOf(panel, "statusLineText"), QStringLiteral("Simplifying…"));
        // While running, a level above the threshold comes before the rewrite in the status line.
        state.setInputLevel(0.5f);
        QCOMPARE(textOf(panel, "statusLineText"), QStringLiteral("Listening — keep speaking"));
        // The level is still 0.5, but a paused session does not listen, so the rewrite shows
        // again.
        state.setPhase(SessionPhase::paused);
        QCOMPARE(textOf(panel, "statusLineText"), QStringLiteral("Simplifying…"));

        // The reversion badge and tint.
        QVERIFY(!shown(panel, "reversionBadge"));
        state.setReversionActive(true);
        QVERIFY(shown(panel, "reversionBadge"));
    }

    void sidebarFrame() {
        // The default is 400 wide with a 12 pixel margin: x is 1920 - 400 - 12 = 1508, and the
        // height is 1080 - 24 = 1056.
        QCOMPARE(SidebarPanelController::defaultFrame(QRect(0, 0, 1920, 1080)), QRect(1508, 12, 400, 1056));
        TestApp app;
        {
            SidebarPanelController controller(&app.state, &app.session);
            QCOMPARE(controller.panel()->width(), 400);
        }
        // A saved frame wins over the default placement.
        QSettings().setValue("TranscriptSidebar", QRect(40, 50, 360, 600));
        {
            // A frame is read when a controller is made, so each case needs a new one.
            SidebarPanelController controller(&app.state, &app.session);
            QCOMPARE(controller.panel()->geometry(), QRect(40, 50, 360, 600));
        }
        // A frame saved on a 1600 by 1000 screen, restored on this 1366 by 768 one.
        QSettings().setValue("TranscriptSidebar", QRect(1188, 12, 400, 976));
        SidebarPanelController controller(&app.state, &app.session);
        // The right edge is moved in, 1366 - 400 = 966. The height of 976 does not fit, so it is
        // cut to 768 and the top goes to 0.
        QCOMPARE(controller.panel()->geometry(), QRect(966, 0, 400, 768));
    }

    // The area spans x from 0 to 1366 and y from 27 to 768. "Far away" is pulled to 1366 - 400 =
    // 966 and 768 - 700 = 68, while "too tall" is cut to the full 741 and starts at 27.
    void restoredFramesAreClampedToTheScreen_data() {
        QTest::addColumn<QRect>("saved");
        QTest::addColumn<QRect>("restored");
        const QRect area(0, 27, 1366, 741);  // below a desktop panel
        QTest::newRow("inside") << QRect(100, 100, 400, 600) << QRect(100, 100, 400, 600);
        QTest::newRow("off the right") << QRect(1188, 40, 400, 700) << QRect(966, 40, 400, 700);
        QTest::newRow("too tall") << QRect(900, 12, 400, 976) << QRect(900, 27, 400, 741);
        QTest::newRow("above and left") << QRect(-500, -300, 400, 500) << QRect(0, 27, 400, 500);
        // A frame that is too small grows to the minimum size and keeps its corner.
        QTest::newRow("below minimum") << QRect(10, 40, 100, 100) << QRect(10, 40, 320, 400);
        QTest::newRow("far away") << QRect(5000, 5000, 400, 700) << QRect(966, 68, 400, 700);
    }
    void restoredFramesAreClampedToTheScreen() {
        QFETCH(QRect, saved);
        QFETCH(QRect, restored);
        // The area is written out again here and must match the one the rows were worked out for.
        QCOMPARE(WindowPlacement::clamp(saved, QRect(0, 27, 1366, 741), QSize(320, 400)), restored);
    }

    // The sheet is tested as a bare view: first without a session, then with a single sentence in
    // it.
    void summarySheetShowsTheTilesThatHaveValues() {
        TestApp app;
        AppState& state = app.state;
        QQmlEngine engine;
        auto view = makeView(engine, "SummarySheetView", {{"appState", QVariant::fromValue(&state)},
                                                          {"sessionExport", QVariant::fromValue(&app.sessionExport)}});
        QVERIFY(view);
        QVERIFY(shown(view.get(), "noSessionText") && !shown(view.get(), "exportButton"));
        QVERIFY(shown(view.get(), "doneButton"));

        auto store = std::make_shared<SessionStore>(SessionConfiguration{});
        // One sentence that nobody asked to simplify: enough for the language and count tiles, but
        // with no duration and no reversion to show.
        store->append({{UUID(), "Phrase.", "fr", 0, 1}, SimplificationOutcome::skipped(SkipReason::notRequested), {}, {}});
        state.setFinishedSession(store, nullptr);
        QVERIFY(!shown(view.get(), "noSessionText") && shown(view.get(), "exportButton"));
        // The tiles are made after the session is set, hence the wait. findIn() is used because
        // some tiles are expected to be absent, and find() would log a warning for each.
        QVERIFY(waitUntil([&] { return findIn(view.get(), "tile_Language"); }));
        QVERIFY(findIn(view.get(), "tile_Sentences captioned"));
        QVERIFY(findIn(view.get(), "tile_In target language"));
        QVERIFY(!findIn(view.get(), "tile_Duration"));
        QVERIFY(!findIn(view.get(), "tile_English reversions"));

        // The export menu lists the formats the export offers, and each item exports its own.
        QCOMPARE(textOf(view.get(), "exportItem_0"), QStringLiteral("Markdown"));
        QCOMPARE(textOf(view.get(), "exportItem_1"), QStringLiteral("Plain text (.txt)"));
        QCOMPARE(textOf(view.get(), "exportItem_2"), QStringLiteral("Diagnostics CSV"));
        QString proposed;
        // Keeps the proposed file name, whose ending tells which format was asked for, and cancels
        // the export.
        app.sessionExport.setSavePanel([&](const QString& name) {
            proposed = name;
            return std::nullopt;
        });
        QMetaObject::invokeMethod(find(view.get(), "exportItem_2"), "triggered");
        // The save dialog comes up once the menu has closed.
        QVERIFY(waitUntil([&] { return proposed.endsWith(".csv"); }));

        // The signal is declared in QML and has no C++ member to point at, so the spy uses its
        // text form.
        QSignalSpy done(view.get(), SIGNAL(done()));
        QMetaObject::invokeMethod(find(view.get(), "doneButton"), "clicked");
        QCOMPARE(done.count(), 1);
    }

    // Tests the token controls and the caption size on a bare settings view.
    void settingsTokenField() {
        Preferences preferences;
        SettingsSupport support(KeychainTokenStore("com.orvella.tests", "nobody"));
        QQmlEngine engine;
        auto view = makeView(engine, "SettingsView",
                             {{"preferences", QVariant::fromValue(&preferences)}, {"support", QVariant::fromValue(&support)}});
        QVERIFY(view);
        // There is nothing to save while the field is empty, but removing is allowed at any time,
        // with or without a stored token.
        QVERIFY(!enabled(view.get(), "saveTokenButton"));
        QVERIFY(enabled(view.get(), "removeTokenButton"));
        view->setProperty("hfToken", "hf_abc");
        QVERIFY(enabled(view.get(), "saveTokenButton"));
        QMetaObject::invokeMethod(find(view.get(), "saveTokenButton"), "clicked");
        QVERIFY(view->property("tokenSaved").toBool());
        QMetaObject::invokeMethod(find(view.get(), "removeTokenButton"), "clicked");
        // Removing also clears what was typed, so the removed token does not linger in the field.
        QCOMPARE(view->property("hfToken").toString(), QString());
        QVERIFY(!view->property("tokenSaved").toBool());
        // No secret service here: nothing is stored, so "Saved" stays off.
        QMetaObject::invokeMethod(view.get(), "refreshTokenSaved");
        QVERIFY(!view->property("tokenSaved").toBool());

        // The caption size is kept in the preferences, within 16 to 40.
        preferences.setCaptionFontSize(50);
        // 50 is above the upper limit and becomes 40. The next two checks show that the limited
        // value, not the one passed in, reaches the settings and the slider.
        QCOMPARE(preferences.captionFontSize(), 40.0);
        QCOMPARE(QSettings().value("captionFontSize").toDouble(), 40.0);
        QCOMPARE(find(view.get(), "captionSizeSlider")->property("value").toDouble(), 40.0);
    }
};

ORVELLA_GUI_TEST_MAIN(ViewTests)
#include "ViewTests.moc"
