// The keyboard on the platform desktop users run: X11 (xcb) under a window manager, where the
// desktop's standard keys and window activation are real. Key events go to the windows; what
// has the focus is checked as a screen reader sees it. Skipped without ORVELLA_TEST_DISPLAY.

#include "TestSupport.h"

#include "app/ControlViewSupport.h"
#include "app/ModelSetup.h"
#include "app/OrvellaApp.h"
#include "app/Preferences.h"
#include "app/SidebarPanelController.h"
#include "kit/session/SessionStore.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include <cstdio>
#include <cstdlib>

using namespace orvella;
using namespace orvella::test;

namespace {

// What a screen reader hears as focused: the item's accessible object says so.
bool focusedForScreenReader(QObject* object) {
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(object);
    return node && node->state().focused;
}

// The window itself has the keyboard (a sheet counts as active as soon as its parent has it).
bool activate(QQuickWindow* window) {
    window->requestActivate();
    return waitUntil([&] { return QGuiApplication::focusWindow() == window; });
}

// Tab until the named control has the focus.
bool tabTo(QQuickWindow* window, const char* name) {
    for (int i = 0; i < 20; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QQuickItem* focus = window->activeFocusItem();
        if (focus && focus->objectName() == QLatin1String(name)) return true;
    }
    qWarning() << "Tab did not reach" << name << "in" << window << "; the focus is on" << window->activeFocusItem();
    return false;
}

QQuickItem* item(QObject* root, const char* name) { return qobject_cast<QQuickItem*>(find(root, name)); }

// Opens the named menu from its button with Space and chooses its first row from the keyboard.
bool chooseFirstRow(QQuickWindow* window, const char* button, const char* menuName) {
    if (!tabTo(window, button)) return false;
    QTest::keyClick(window, Qt::Key_Space);
    QObject* menu = find(window, menuName);
    if (!menu || !waitUntil([&] { return menu->property("opened").toBool(); })) return false;
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Return);
    return true;
}

}  // namespace

class XcbTests : public QObject {
    Q_OBJECT

private:
    // F6 from the main window: the panel of the running session takes the keyboard.
    QQuickWindow* enterPanel(OrvellaApp& app) {
        QQuickWindow* window = app.mainWindow();
        if (!activate(window)) return nullptr;
        QTest::keyClick(window, Qt::Key_F6);
        QQuickWindow* panel = app.session().sidebar()->panel();
        return waitUntil([&] { return QGuiApplication::focusWindow() == panel; }) ? panel : nullptr;
    }

private slots:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QAccessible::setActive(true);
    }
    void init() { resetStores(); }

    void ctrlQQuits_data() {
        QTest::addColumn<QString>("from");
        QTest::newRow("set-up sheet") << "sheet";
        QTest::newRow("main window") << "main";
        QTest::newRow("panel") << "panel";
    }
    void ctrlQQuits() {
        QFETCH(QString, from);
        auto app = makeApp(from != "sheet");
        QQuickWindow* target = app->mainWindow();
        if (from == "sheet") {
            target = qobject_cast<QQuickWindow*>(find(app->mainWindow(), "setupSheet"));
            QVERIFY(waitUntil([&] { return target->isVisible(); }));
        } else if (from == "panel") {
            app->session().start();
            QVERIFY(waitUntil([&] { return app->appState().transcript().size() >= 1; }));
            target = enterPanel(*app);
            QVERIFY(target);
        }
        QVERIFY(activate(target));
        QSignalSpy quit(app.get(), &OrvellaApp::quitRequested);
        QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    void returnPressesTheFocusedButtonElseStartsCaptions() {
        auto app = makeApp();
        AppState& state = app->appState();
        QQuickWindow* window = app->mainWindow();
        QVERIFY(activate(window));
        // On the gear, Return opens Settings and starts nothing.
        QVERIFY(tabTo(window, "settingsButton"));
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(app->settingsWindow()->isVisible());
        QCOMPARE(state.sessionPhase(), SessionPhase::idle);
        // In Settings, Return on a switch switches it.
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(activate(settings));
        QVERIFY(tabTo(settings, "showTier1Toggle"));
        const bool tier1 = app->preferences().showTier1();
        QTest::keyClick(settings, Qt::Key_Return);
        QCOMPARE(app->preferences().showTier1(), !tier1);
        settings->close();
        QVERIFY(waitUntil([&] { return !settings->isVisible(); }));

        // On the session button, Return presses it; on the language picker (no button) Return
        // is the default action, and it starts captions too.
        QVERIFY(activate(window));
        QVERIFY(tabTo(window, "languagePicker"));
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return state.sessionPhase() == SessionPhase::running; }));
        QVERIFY(stopAndWait(app->session()));

        // In the summary, Return on "Export…" opens its menu instead of closing the sheet.
        auto* summary = qobject_cast<QQuickWindow*>(find(window, "summarySheet"));
        QVERIFY(waitUntil([&] { return summary->isVisible(); }));
        QVERIFY(activate(summary));
        QVERIFY(tabTo(summary, "exportButton"));
        QTest::keyClick(summary, Qt::Key_Return);
        QObject* exportMenu = find(summary, "exportMenu");
        QVERIFY(waitUntil([&] { return exportMenu->property("opened").toBool(); }));
        QVERIFY(summary->isVisible());
        QTest::keyClick(summary, Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return !exportMenu->property("visible").toBool(); }));
        // With the focus on no button, Return is "Done".
        summary->activeFocusItem()->setFocus(false);
        QTest::keyClick(summary, Qt::Key_Return);
        QVERIFY(waitUntil([&] { return !summary->isVisible(); }));
    }

    void focusStaysAfterMenusAndTheExportDialog() {
        auto app = makeApp();
        AppState& state = app->appState();
        state.setSourceSelection(SourceSelection::systemAudio());
        QQuickWindow* window = app->mainWindow();
        QVERIFY(activate(window));
        QVERIFY(chooseFirstRow(window, "sourceMenuButton", "sourceMenu"));
        QVERIFY(waitUntil([&] { return state.sourceSelection() == SourceSelection::demoClip(); }));
        QObject* menu = find(window, "sourceMenu");
        QVERIFY(waitUntil([&] { return !menu->property("visible").toBool(); }));
        QQuickItem* sourceButton = item(window, "sourceMenuButton");
        QVERIFY(waitUntil([&] { return window->activeFocusItem() == sourceButton; }));
        QVERIFY(sourceButton->property("visualFocus").toBool());
        QVERIFY(focusedForScreenReader(sourceButton));
        // Tab goes on from there, not from the first control.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(window->activeFocusItem()->objectName(), QStringLiteral("settingsButton"));

        // Saving from the summary: the keyboard is back on "Export…" in the sheet afterwards.
        state.setFinishedSession(std::make_shared<SessionStore>(SessionConfiguration{}), nullptr);
        state.setShowSummary(true);
        auto* summary = qobject_cast<QQuickWindow*>(find(window, "summarySheet"));
        QVERIFY(waitUntil([&] { return summary->isVisible(); }));
        QVERIFY(activate(summary));
        int saved = 0;
        app->sessionExport().setSavePanel([&](const QString&) -> std::optional<QUrl> {
            ++saved;
            return std::nullopt;
        });
        QVERIFY(chooseFirstRow(summary, "exportButton", "exportMenu"));
        QVERIFY(waitUntil([&] { return saved == 1; }));
        QQuickItem* exportButton = item(summary, "exportButton");
        QVERIFY(waitUntil([&] { return QGuiApplication::focusWindow() == summary && summary->activeFocusItem() == exportButton; }));
        QVERIFY(focusedForScreenReader(exportButton));
    }

    void screenReaderStatesOfTheControls() {
        auto app = makeApp();
        QQuickWindow* window = app->mainWindow();
        QVERIFY(activate(window));
        // Without models the switch cannot be used: it says so, and Tab passes it by.
        QAccessibleInterface* useModels = QAccessible::queryAccessibleInterface(find(window, "useModelsToggle"));
        QVERIFY(useModels->state().disabled);
        QVERIFY(!useModels->state().focusable);
        QCOMPARE(useModels->text(QAccessible::Name), QStringLiteral("Use on-device models"));
        QAccessibleInterface* label = QAccessible::queryAccessibleInterface(find(window, "tagline"));
        QCOMPARE(label->role(), QAccessible::StaticText);
        QVERIFY(!label->state().focusable);

        app->showSettings();
        QQuickWindow* settings = app->settingsWindow();
        QVERIFY(activate(settings));
        find(settings, "settingsTabs")->setProperty("currentIndex", 1);
        QAccessibleInterface* token = QAccessible::queryAccessibleInterface(find(settings, "tokenField"));
        QCOMPARE(token->text(QAccessible::Name), QStringLiteral("Hugging Face token (optional)"));
        QVERIFY(token->state().passwordEdit);
        QVERIFY(token->state().focusable && !token->state().disabled);
    }

    void aPanelRowKeepsTheFocusAndStaysInView() {
        auto app = makeApp();
        AppState& state = app->appState();
        app->session().start();
        QVERIFY(waitUntil([&] { return state.transcript().size() >= 2; }));
        app->session().pause();
        QQuickWindow* panel = enterPanel(*app);
        QVERIFY(panel);
        const QString name = "row_" + QString::fromStdString(state.transcript()[0].id.uuidString());
        QQuickItem* row = item(panel, qPrintable(name));
        QCOMPARE(panel->activeFocusItem(), row);

        // Return asks for its rewrite; the row keeps the focus while it is simplified and after.
        QTest::keyClick(panel, Qt::Key_Return);
        QVERIFY(waitFor([&] {
            const auto kind = state.transcript()[0].status.kind;
            return kind != TranscriptEntry::Status::Kind::verbatim && kind != TranscriptEntry::Status::Kind::simplifying;
        }));
        QCOMPARE(panel->activeFocusItem(), row);
        QVERIFY(focusedForScreenReader(row));

        // New sentences arrive below; the focused row stays on screen.
        auto* list = item(panel, "transcriptList");
        for (int i = 0; i < 30; ++i)
            state.appendEntry({UUID(), "Une phrase de plus pour remplir la liste " + std::to_string(i) + ".", "fr", 10.0 + i, 11.0 + i});
        QTest::qWait(400);
        const QRectF box = row->mapRectToItem(list, QRectF(0, 0, row->width(), row->height()));
        QVERIFY2(box.top() >= 0 && box.bottom() <= list->height(),
                 qPrintable(QStringLiteral("row at %1..%2 of %3").arg(box.top()).arg(box.bottom()).arg(list->height())));
        QCOMPARE(panel->activeFocusItem(), row);

        // Once the keyboard has left the panel, the list follows the newest sentence again.
        QTest::keyClick(panel, Qt::Key_Escape);
        QVERIFY(waitUntil([&] { return QGuiApplication::focusWindow() == app->mainWindow(); }));
        state.appendEntry({UUID(), "La dernière.", "fr", 50, 51});
        QVERIFY(waitUntil([&] {
            return list->property("contentY").toDouble() >=
                   list->property("contentHeight").toDouble() - list->height() - 1;
        }));
        QVERIFY(stopAndWait(app->session()));
    }
};

int main(int argc, char** argv) {
    const QByteArray display = qgetenv("ORVELLA_TEST_DISPLAY");
    if (display.isEmpty()) {
        std::puts("skipped: ORVELLA_TEST_DISPLAY names no X display (scripts/test.sh starts one)");
        return 77;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    orvella::test::prepareEnvironment();
    QApplication application(argc, argv);
    QApplication::setOrganizationName("OrvellaTests");
    QApplication::setApplicationName("OrvellaTests");
    orvella::configureApplicationLook();
    XcbTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "XcbTests.moc"
