// The application state object and its session runner driving real sessions on the demo backends (and on stand-in
// on-device builders), headless.

#include "TestSupport.h"

#include "app/AppState.h"
#include "app/Diagnostics.h"
#include "app/SidebarPanelController.h"
#include "kit/audio/AudioCaptureError.h"
#include "kit/audio/FileAudioSource.h"
#include "kit/core/Log.h"
#include "kit/session/CaptionPipeline.h"
#include "kit/session/SessionCSVExporter.h"
#include "kit/session/SessionStore.h"
#include "kit/session/TranscriptExporter.h"
#include "kit/simplification/FrameworkPack.h"

#include <QDateTime>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <pulse/def.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace orvella;
using namespace orvella::test;
using Status = TranscriptEntry::Status;
using Model = BackendFactory::SimplifierModel;

// The data-driven tests below carry these types through QTest columns, which store them by Qt
// metatype. The macro specialises a Qt template, so it stands outside any namespace and spells the
// types in full.
Q_DECLARE_METATYPE(std::optional<orvella::SimplifiedSegment>)
Q_DECLARE_METATYPE(orvella::TranscriptEntry::Status)
Q_DECLARE_METATYPE(orvella::SourceSelection)
Q_DECLARE_METATYPE(orvella::AudioSourceKind)
Q_DECLARE_METATYPE(std::vector<orvella::BackendFactory::SimplifierModel>)
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Builds a segment around one fixed French sentence, so the rows of the status test differ only in
// outcome and confidence. Leaving the confidence out means a clean result.
SimplifiedSegment result(SimplificationOutcome outcome, SimplificationConfidence confidence = SimplificationConfidence::clean()) {
    return SimplifiedSegment{FinalizedSegment{UUID(), "Une phrase.", "fr", 0, 1}, std::move(outcome), {},
                             std::move(confidence)};
}

// The fake builders log a build as "make " plus this id, so the expected call lists are put
// together with it.
std::string repository(Model model) { return model.repositoryId(); }

// The demo script has a comma after "monde"; the demo simplifier turns it into a full stop and
// starts a new sentence. The demo session test expects this text twice: in the live transcript and
// in the stored record.
const std::string kFirstRewrite = "Bonjour tout le monde. Je suis tr\u00E8s contente de vous retrouver aujourd'hui.";

// Binary mode keeps line ends as written, so an export with "\r\n" can be compared byte for byte.
// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected text.
std::string readFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

// Qt Test runs each private slot as a test and takes the rows from the slot of the same name
// ending in _data. A failed QVERIFY or QCOMPARE returns from the slot at once, so cleanup that
// must happen has to come before the check. Session work goes on in other threads, hence the
// waits: the tests wait for a state or a signal and then check the rest.
class AppStateTests : public QObject {
    Q_OBJECT

private:
    // A state object whose sources are scripted: `bursts` sentences at once, then quiet.
    std::unique_ptr<TestApp> makeApp(int bursts, std::shared_ptr<ScriptedAudioSource>* made = nullptr) {
        auto app = std::make_unique<TestApp>();
        // The maker ignores the selection it is given, so a later change of selection still yields
        // a scripted source. The made pointer is filled when the session asks for its source, so
        // the caller's variable stays null until start() and must outlive the app's use of the
        // maker.
        app->session.setSourceMaker([bursts, made](const SourceSelection&) {
            auto source = std::make_shared<ScriptedAudioSource>(burstPattern(bursts));
            if (made) *made = source;
            return source;
        });
        // The state starts out on system audio. The demo clip is recorded as a microphone source,
        // which the demo session test later finds in the stored configuration.
        app->state.setSourceSelection(SourceSelection::demoClip());
        return app;
    }

private slots:
    // Qt Test calls this before each test and before each data row. Tests that count on defaults
    // or on an empty model store, such as initialState, would otherwise depend on which tests ran
    // before them.
    void init() { resetStores(); }

    void statusFollowsTheSimplificationResult_data() {
        QTest::addColumn<std::optional<SimplifiedSegment>>("result");
        QTest::addColumn<Status>("expected");
        QTest::newRow("no result") << std::optional<SimplifiedSegment>() << Status::verbatim();
        QTest::newRow("simplified, clean")
            << std::optional(result(SimplificationOutcome::simplified("Court."))) << Status::simplified("Court.", false);
        // The second argument of Status::simplified is the low-confidence mark. The text is the
        // same as in the row above, and just this flag goes from false to true.
        QTest::newRow("simplified, low confidence")
            << std::optional(result(SimplificationOutcome::simplified("Court."),
                                    SimplificationConfidence::lowConfidence({"unfaithful"})))
            << Status::simplified("Court.", true);
        QTest::newRow("fallback") << std::optional(result(SimplificationOutcome::verbatimFallback(FallbackReason::timeout)))
                                  << Status::fallback();
        // Both fallback reasons, timeout and degradation, end in the same status, so the
        // transcript entry does not tell them apart.
        QTest::newRow("degraded fallback")
            << std::optional(result(SimplificationOutcome::verbatimFallback(FallbackReason::degradationSkip)))
            << Status::fallback();
        QTest::newRow("off target") << std::optional(result(SimplificationOutcome::skipped(SkipReason::offTargetLanguage)))
                                    << Status::offTarget();
        // A sentence nobody asked to simplify gets the same status as one with no result at all.
        // The other two skip reasons each have a status of their own.
        QTest::newRow("not requested") << std::optional(result(SimplificationOutcome::skipped(SkipReason::notRequested)))
                                       << Status::verbatim();
        QTest::newRow("fragment") << std::optional(result(SimplificationOutcome::skipped(SkipReason::fragment)))
                                  << Status::notSimplifiable();
    }
    void statusFollowsTheSimplificationResult() {
        // From here on the name result means the fetched column and hides the helper function of
        // that name.
        QFETCH(std::optional<SimplifiedSegment>, result);
        QFETCH(Status, expected);
        QVERIFY(Status::from(result) == expected);
    }

    // The demo clip and audio files have no recorded kind of their own: both count as microphone.
    // Only system audio and a process keep their own kind, and the process also keeps its id and
    // name.
    void sourceSelectionLabelAndRecordedKind_data() {
        QTest::addColumn<SourceSelection>("selection");
        QTest::addColumn<QString>("label");
        QTest::addColumn<AudioSourceKind>("kind");
        QTest::newRow("demo") << SourceSelection::demoClip() << "Demo conversation (built-in)" << AudioSourceKind::microphone();
        QTest::newRow("microphone") << SourceSelection::microphone() << "Microphone" << AudioSourceKind::microphone();
        QTest::newRow("system") << SourceSelection::systemAudio() << "System audio" << AudioSourceKind::systemAudio();
        QTest::newRow("process") << SourceSelection::process(42, "Player") << "Player"
                                 << AudioSourceKind::process(42, "Player");
        // The label shows the last part of the path: /tmp/talk.m4a becomes "File: talk.m4a".
        QTest::newRow("file") << SourceSelection::audioFile(QUrl::fromLocalFile("/tmp/talk.m4a")) << "File: talk.m4a"
                              << AudioSourceKind::microphone();
    }
    void sourceSelectionLabelAndRecordedKind() {
        QFETCH(SourceSelection, selection);
        QFETCH(QString, label);
        QFETCH(AudioSourceKind, kind);
        QCOMPARE(selection.label(), label);
        QVERIFY(selection.sourceKind() == kind);
    }

    void initialState() {
        TestApp app;
        QCOMPARE(app.state.language(), SpokenLanguage(SpokenLanguage::frFR));
        QVERIFY(app.state.sourceSelection() == SourceSelection::systemAudio());
        QVERIFY(app.state.languageDetectionEnabled());
        QVERIFY(!app.state.useRealBackends());  // no models in the store
        QCOMPARE(app.state.sessionPhase(), SessionPhase::idle);
        QVERIFY(!app.state.showSummary());
    }

    // Takes one session through running, paused, running and idle. Seven bursts bring enough of
    // the demo script to include an English sentence, which the off-target step needs.
    void demoSessionCaptionsPausesSimplifiesAndStops() {
        auto app = makeApp(7);
        app->session.start();
        // With the demo backends start() reaches the running phase before it returns, so there is
        // no signal to wait for. The on-device tests below pass through a preparing phase instead.
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        QVERIFY(app->session.pipeline());
        QVERIFY(app->session.sidebar() && app->session.sidebar()->panel()->isVisible());
        QVERIFY(!app->state.statusMessage());

        // A second start while running changes nothing.
        const auto pipeline = app->session.pipeline();
        app->session.start();
        QCOMPARE(app->session.pipeline(), pipeline);

        QVERIFY(waitUntil([&] { return app->state.transcript().size() >= 6; }));
        QVERIFY(app->state.inputLevel() >= 0);
        // Nothing is simplified unasked: the session runs in on-demand mode, which the record
        // confirms at the end, so each sentence stays verbatim until a request names it.
        for (const auto& entry : app->state.transcript()) QVERIFY(entry.status == Status::verbatim());

        app->session.resume();  // not paused: nothing
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        app->session.pause();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::paused);

        // Requests work while paused, one at a time.
        const UUID first = app->state.transcript()[0].id;
        // The ids are copied out, not referred to, because the transcript changes under the test
        // and is emptied by the stop, while the first id is used once more after that.
        const UUID second = app->state.transcript()[1].id;
        app->session.requestSimplification(first);
        QVERIFY(app->state.transcript()[0].status == Status::simplifying());
        // The status changes inside the call, so it can be checked without a wait. A request made
        // while another runs is dropped, not queued: the second sentence stays verbatim and has to
        // be asked for again further down.
        app->session.requestSimplification(second);
        QVERIFY(app->state.transcript()[1].status == Status::verbatim());
        QVERIFY(waitUntil([&] { return !app->state.isSimplifying(); }));
        // The demo simplifier cuts the first demo sentence at its comma.
        const Status firstStatus = Status::simplified(kFirstRewrite, false);
        QVERIFY(app->state.transcript()[0].status == firstStatus);

        // A final status cannot be asked for again; the other sentence now can.
        app->session.requestSimplification(first);
        QVERIFY(app->state.transcript()[0].status == firstStatus);
        app->session.requestSimplification(second);
        QVERIFY(app->state.transcript()[1].status == Status::simplifying());
        QVERIFY(waitUntil([&] { return !app->state.isSimplifying(); }));

        // A sentence heard as English in a French session is not rewritten.
        int english = -1;
        // Searches by language instead of a fixed position and keeps the last match. The check for
        // -1 must come before the cast to size_t, which would turn -1 into a huge index.
        for (size_t i = 0; i < app->state.transcript().size(); ++i)
            if (app->state.transcript()[i].language == "en") english = static_cast<int>(i);
        QVERIFY(english >= 0);
        app->session.requestSimplification(app->state.transcript()[static_cast<size_t>(english)].id);
        QVERIFY(waitUntil([&] { return !app->state.isSimplifying(); }));
        QVERIFY(app->state.transcript()[static_cast<size_t>(english)].status == Status::offTarget());

        app->session.resume();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        // Both values have to be read before the stop, which empties the transcript and drops the
        // sidebar. They are then compared with what the stop has saved.
        const size_t heard = app->state.transcript().size();
        const QRect frame = app->session.sidebar()->panel()->geometry();

        QVERIFY(stopAndWait(*app));
        QCOMPARE(app->state.sessionPhase(), SessionPhase::idle);
        QVERIFY(app->state.transcript().empty());
        QVERIFY(!app->state.partial());
        QCOMPARE(app->state.inputLevel(), 0.0f);
        QVERIFY(!app->state.reversionActive());
        QVERIFY(!app->session.pipeline() && !app->session.sidebar() && !app->session.activeSource());
        QVERIFY(app->state.showSummary());
        // The stop stores the panel's last geometry in the settings under this key.
        QCOMPARE(QSettings().value(SidebarPanelController::frameName).toRect(), frame);

        const auto store = app->state.finishedSession();
        QVERIFY(store && app->state.finishedMetrics());
        // The record may hold more sentences than were counted, because the resumed session can
        // still finish some before it stops.
        QVERIFY(store->segments().size() >= heard);
        QVERIFY(store->configuration().source == AudioSourceKind::microphone());
        QVERIFY(store->configuration().simplificationMode == SimplificationMode::onDemand);
        QVERIFY(store->duration().has_value());
        // The rewrite has to reach the stored record and not just the transcript entry, which is
        // gone by now.
        QVERIFY(store->segments()[0].outcome == SimplificationOutcome::simplified(kFirstRewrite));

        // Stopped: nothing more to do.
        app->session.requestSimplification(first);
        // The id belongs to a sentence that has left the transcript, and there is no pipeline any
        // more. All three calls have to return without effect and leave the phase idle.
        app->session.pause();
        app->session.stop();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::idle);
    }

    void builtInDemoConversationCaptions() {
        // The real demo source: a paced tone, whose first burst reads the script's first words.
        TestApp app;
        app.state.setSourceSelection(SourceSelection::demoClip());
        app.session.start();
        QCOMPARE(app.state.sessionPhase(), SessionPhase::running);
        // The unfinished line appears before the finished sentence. Only the opening words are
        // compared, so the test does not depend on how much of the script the first partial holds.
        QVERIFY(waitUntil([&] { return app.state.partial().has_value(); }));
        QVERIFY(app.state.partial()->text.starts_with("Bonjour"));
        QVERIFY(waitUntil([&] { return !app.state.transcript().empty(); }));
        QVERIFY(app.state.transcript()[0].verbatim.starts_with("Bonjour tout le monde"));
        QVERIFY(stopAndWait(app));
    }

    void partialClearsAndShowsAgain() {
        std::shared_ptr<ScriptedAudioSource> source;
        // With no bursts the source is quiet, so the only speech in this session is what the test
        // plays. The first checks set the partial directly, before any pipeline exists.
        auto app = makeApp(0, &source);
        app->state.setPartial(PartialHypothesis{"bonjour tout", "bonjour", 1.0});
        QVERIFY(app->state.hasPartial());
        app->state.setPartial(std::nullopt);
        QVERIFY(!app->state.hasPartial());

        // From the pipeline: a chunk of speech shows its words, silence finishes them as a sentence
        // and clears the line, and the next chunk of speech shows again.
        using Phase = ScriptedAudioSource::Phase;
        app->session.start();
        // The source pointer is valid only after start(), which has called the maker by now. 1.1 s
        // of speech yields one partial, "Bonjour tout le monde,".
        source->play({Phase::speech(1.1)});
        QVERIFY(waitUntil([&] { return app->state.hasPartial(); }));
        QCOMPARE(app->state.partialText(), QStringLiteral("Bonjour tout le monde,"));
        source->play({Phase::silence(1.1)});
        // Waits for both effects together, since the new sentence and the cleared line are
        // separate changes of the state and a check between them could see just one.
        QVERIFY(waitUntil([&] { return app->state.transcript().size() == 1 && !app->state.hasPartial(); }));
        source->play({Phase::speech(1.1)});
        QVERIFY(waitUntil([&] { return app->state.hasPartial(); }));
        // The demo recogniser goes on in its script where the last sentence stopped; it does not
        // begin again at "Bonjour".
        QCOMPARE(app->state.partialText(), QStringLiteral("je suis tr\u00E8s contente"));
        QVERIFY(stopAndWait(*app));
    }

    void nextSessionStartsFreshButKeepsTheRecordUntilItsStop() {
        auto app = makeApp(2);
        app->session.start();
        QVERIFY(waitUntil([&] { return app->state.transcript().size() >= 2; }));
        QVERIFY(stopAndWait(*app));
        const auto firstRecord = app->state.finishedSession();
        app->state.setShowSummary(false);

        app->session.start();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        // Starting a session leaves the last record in place; the end of the next session replaces
        // it. Because firstRecord still holds the old store, a new store cannot get the same
        // address, so the pointer comparison after the stop is conclusive.
        QCOMPARE(app->state.finishedSession(), firstRecord);
        QVERIFY(stopAndWait(*app));
        QVERIFY(app->state.finishedSession() != firstRecord);
    }

    void audioFileSessionStopsByItself() {
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "talk.wav";
        // 2.2 s of speech followed by 1.1 s of silence: the silence closes the sentence, so the
        // record holds exactly one segment.
        writeWav(path, {ScriptedAudioSource::Phase::speech(2.2), ScriptedAudioSource::Phase::silence(1.1)});

        TestApp app;
        // The panel is replaced by a function that returns the file at once, so the test goes
        // through chooseAudioFile() without a dialog.
        app.state.setOpenPanel([&](const QString&) { return std::optional(QUrl::fromLocalFile(QString::fromStdString(path))); });
        app.state.chooseAudioFile();
        QVERIFY(app.state.sourceSelection() == SourceSelection::audioFile(QUrl::fromLocalFile(QString::fromStdString(path))));

        QSignalSpy stopped(&app.session, &SessionRunner::sessionStopped);
        app.session.start();
        QCOMPARE(app.state.sessionPhase(), SessionPhase::running);
        // The test makes no call to stop(): the end of the file is what ends the session. The spy
        // is created before start(), so the signal cannot slip past it.
        QVERIFY(waitUntil([&] { return stopped.count() > 0; }));
        QVERIFY(app.state.showSummary());
        QCOMPARE(app.state.sessionPhase(), SessionPhase::idle);
        const auto store = app.state.finishedSession();
        QVERIFY(store);
        QCOMPARE(store->segments().size(), size_t(1));
        QVERIFY(store->configuration().source == AudioSourceKind::microphone());
    }

    void stopDuringASlowRecogniserCallLeavesTheWindowFree() {
        // A file session whose file has ended while the recogniser is inside a call: the file-end
        // watcher waits for the pipeline, and the user stops.
        installRealBackendModels();
        QTemporaryDir dir;
        const auto path = std::filesystem::path(dir.path().toStdString()) / "talk.wav";
        writeWav(path, {ScriptedAudioSource::Phase::speech(1.2), ScriptedAudioSource::Phase::silence(0.3)});
        auto recognizer = std::make_shared<StalledRecognizer>();
        // The first field is the gate that holds back loading; null means the session starts
        // without waiting for one. The stalled recogniser takes the place of the default one.
        FakeBuilders fake{nullptr, std::make_shared<GatedSimplifier>(), recognizer};
        TestApp app;
        app.state.setRealBackendBuilders(fake.builders());
        app.state.setUseRealBackends(true);
        app.state.setSourceSelection(SourceSelection::audioFile(QUrl::fromLocalFile(QString::fromStdString(path))));
        QSignalSpy started(&app.session, &SessionRunner::sessionStarted);
        app.session.start();
        QVERIFY(waitUntil([&] { return started.count() > 0; }));
        // The order sets up the case: first the recogniser must be inside a call, then the source
        // must have run out. Only then is the stop asked for, while the call is still held.
        QVERIFY(waitUntil([&] { return recognizer->inside.load(); }));
        std::dynamic_pointer_cast<FileAudioSource>(app.session.activeSource())->waitUntilFinished();

        std::optional<bool> recogniserBusyAtStop;
        // The flag is read inside the handler, at the moment the stop is reported. The optional
        // keeps two things apart: no value means no signal yet, and false would mean that the stop
        // had waited for the call to end.
        connect(&app.session, &SessionRunner::sessionStopped, this, [&] { recogniserBusyAtStop = recognizer->inside.load(); });
        app.session.stop();
        QVERIFY(waitUntil([&] { return recogniserBusyAtStop.has_value(); }));
        QVERIFY(*recogniserBusyAtStop);  // the stop did not wait for the call
        QCOMPARE(app.state.sessionPhase(), SessionPhase::idle);
        QVERIFY(app.state.showSummary());
        // Lets the held call return, so that the thread inside it can finish when the app is torn
        // down at the end of the test.
        recognizer->release.open();
    }

    void choosingAFile_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("cancelled") << false;
    }
    void choosingAFile() {
        QFETCH(bool, confirm);
        TestApp app;
        const QUrl url = QUrl::fromLocalFile("/tmp/lecture.mp4");
        QString startedIn;
        // Stands in for the dialog: it notes the start folder and answers with the file, or with
        // no value for a cancelled dialog. Cancelling must leave no chosen file and keep the
        // default source, system audio.
        app.state.setOpenPanel([&](const QString& start) {
            startedIn = start;
            return confirm ? std::optional(url) : std::nullopt;
        });
        app.state.chooseAudioFile();
        // Without the validation folder the panel opens in the home folder.
        QCOMPARE(startedIn, QDir::homePath());
        QCOMPARE(app.state.chosenAudioFile().has_value(), confirm);
        QVERIFY(app.state.sourceSelection() ==
                (confirm ? SourceSelection::audioFile(url) : SourceSelection::systemAudio()));
        if (confirm) {
            // The file stays offered after another source is picked.
            app.state.setSourceSelection(SourceSelection::microphone());
            // The chosen file is the last of four options, at index 3, even though the microphone
            // is now selected.
            const auto options = app.state.sourceOptions();
            QCOMPARE(options.size(), 4);
            QCOMPARE(options[3].toMap().value("label").toString(), QStringLiteral("File: lecture.mp4"));
        }
    }

    void startFailureReturnsToIdle_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("missing pack") << "pack";
        QTest::newRow("source refuses to start") << "source";
        QTest::newRow("unreadable file") << "file";
        QTest::newRow("application that has quit") << "gone";
    }
    void startFailureReturnsToIdle() {
        QFETCH(QString, failure);
        QTemporaryDir emptyBundle;
        TestApp app;
        std::shared_ptr<ScriptedAudioSource> made;
        std::string expected;
        if (failure == "pack") {
            // An empty folder as resource bundle makes the lookup of the "falc" pack fail, so the
            // start breaks before any audio is involved.
            app.session.setResourceBundle(ResourceBundle(emptyBundle.path().toStdString()));
            app.state.setSourceSelection(SourceSelection::demoClip());
            expected = FrameworkPack::LoadError::resourceNotFound("falc").localizedDescription();
        } else if (failure == "source") {
            app.session.setSourceMaker([&](const SourceSelection&) {
                // The last argument makes the source refuse to start. The test keeps its own
                // pointer, so it can read the stop count after the session has let the source go.
                made = std::make_shared<ScriptedAudioSource>(burstPattern(1), false, true);
                return made;
            });
            expected = AudioCaptureError::deviceUnavailable().localizedDescription();
        } else if (failure == "gone") {
            // Gives a process id that was real but belongs to no running process. The child leaves
            // through _exit so that it does not run the exit handlers or flush the buffers it
            // copied from the test, and waitpid removes the zombie that would otherwise keep the
            // id in use.
            const pid_t child = fork();
            if (child == 0) _exit(0);
            waitpid(child, nullptr, 0);
            app.state.setSourceSelection(SourceSelection::process(child, QStringLiteral("Player")));
            expected = "The application stopped playing audio before capture began, or the sound server refused to capture it.";
        } else {
            app.state.setSourceSelection(SourceSelection::audioFile(QUrl::fromLocalFile("/nonexistent/talk.wav")));
            expected = "The audio file does not exist.";
        }
        // The spy has to exist before start(), since a failure may be reported before that call
        // returns.
        QSignalSpy failed(&app.session, &SessionRunner::startFailed);
        app.session.start();
        QVERIFY(waitUntil([&] { return failed.count() > 0; }));
        QCOMPARE(app.state.sessionPhase(), SessionPhase::idle);
        QVERIFY(app.state.errorMessage());
        QVERIFY(app.state.errorMessage()->startsWith("Could not start the session: "));
        if (!expected.empty())
            QCOMPARE(*app.state.errorMessage(), QStringLiteral("Could not start the session: ") + QString::fromStdString(expected));
        QVERIFY(!app.session.pipeline() && !app.session.sidebar() && !app.session.activeSource());
        QVERIFY(!app.state.statusMessage());
        // Set only in the row where the source refuses to start: a source whose start failed must
        // still be stopped.
        if (made) QVERIFY(made->stopCount() >= 1);

        // The next start clears the message.
        app.session.setResourceBundle(ResourceBundle::kit());
        // The selection is still the one that failed, but this maker ignores it and hands out a
        // working source. Together with the restored bundle, that lets all four rows start here.
        app.session.setSourceMaker([](const SourceSelection&) { return std::make_shared<ScriptedAudioSource>(burstPattern(1)); });
        app.session.start();
        QVERIFY(!app.state.errorMessage());
        QVERIFY(stopAndWait(app));
    }

    void wantedModelsMissingFallsBackToDemoSilently() {
        auto app = makeApp(1);
        FakeBuilders fake{nullptr, std::make_shared<GatedSimplifier>()};
        app->state.setRealBackendBuilders(fake.builders());  // builders present, models not installed
        app->state.setUseRealBackends(true);
        // Created after the setters, so it counts only what start() does. A count of 0 shows that
        // no loading message appeared even briefly, and the empty call list shows that no builder
        // was tried.
        QSignalSpy status(&app->state, &AppState::statusMessageChanged);
        app->session.start();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        QCOMPARE(status.count(), 0);
        QVERIFY(fake.calls->empty());
        QVERIFY(stopAndWait(*app));
    }

    void onDeviceBackendsLoadOffTheGuiThread() {
        installRealBackendModels();
        auto app = makeApp(2);
        // The gate holds the recogniser's builder until the test opens it. That keeps the session
        // in the preparing phase long enough to check it, and shows that start() returns while
        // loading is still going on.
        FakeBuilders fake{std::make_shared<Gate>(), std::make_shared<GatedSimplifier>()};
        fake.simplifier = std::make_shared<GatedSimplifier>();
        app->state.setRealBackendBuilders(fake.builders());
        QVERIFY(app->state.realBackendsAvailable());
        app->state.setUseRealBackends(true);

        app->session.start();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::preparing);
        QCOMPARE(app->state.statusMessage().value_or(""), QStringLiteral("Loading speech recognizer…"));
        // Nothing else may start, pause or stop while preparing.
        app->session.start();
        app->session.pause();
        app->session.stop();
        QCOMPARE(app->state.sessionPhase(), SessionPhase::preparing);
        QVERIFY(app->session.activeSource());

        // Creating the spy after start() is fine here: the gate is still closed, so the session
        // cannot have started yet.
        QSignalSpy started(&app->session, &SessionRunner::sessionStarted);
        fake.asrGate->open();
        QVERIFY(waitUntil([&] { return started.count() > 0; }));
        QCOMPARE(app->state.sessionPhase(), SessionPhase::running);
        QVERIFY(!app->state.statusMessage());
        // The base model gets the whole pack.
        QCOMPARE(*fake.calls, (std::vector<std::string>{"make " + repository(Model::qwen3_0_6B), "warm fr, 3 examples"}));
        std::static_pointer_cast<GatedSimplifier>(fake.simplifier)->gate.open();
        QVERIFY(stopAndWait(*app));
    }

    void simplifierChoiceAndItsPack_data() {
        QTest::addColumn<std::vector<Model>>("installed");
        QTest::addColumn<std::vector<std::string>>("calls");
        // A fine-tuned model gets the pack without its examples; the larger sibling of a smaller
        // model is built as the escalation simplifier, never warmed; a larger model gets none.
        QTest::newRow("fine-tuned pair")
            << std::vector<Model>{Model::qwen3_0_6B_easy, Model::qwen3_1_7B_easy}
            << std::vector<std::string>{"make " + repository(Model::qwen3_0_6B_easy), "warm fr, 0 examples",
                                        "make " + repository(Model::qwen3_1_7B_easy)};
        QTest::newRow("base pair") << std::vector<Model>{Model::qwen3_0_6B, Model::qwen3_1_7B}
                                   << std::vector<std::string>{"make " + repository(Model::qwen3_0_6B),
                                                               "warm fr, 3 examples",
                                                               "make " + repository(Model::qwen3_1_7B)};
        QTest::newRow("larger fine-tuned alone")
            << std::vector<Model>{Model::qwen3_1_7B_easy}
            << std::vector<std::string>{"make " + repository(Model::qwen3_1_7B_easy), "warm fr, 0 examples"};
    }
    // The call list is compared as soon as the session has started, so its order matters: build,
    // warm up, then build the larger sibling if there is one. All of it must be done before the
    // started signal.
    void simplifierChoiceAndItsPack() {
        QFETCH(std::vector<Model>, installed);
        QFETCH(std::vector<std::string>, calls);
        installRealBackendModels(installed);
        auto app = makeApp(1);
        FakeBuilders fake{nullptr, std::make_shared<GatedSimplifier>()};
        app->state.setRealBackendBuilders(fake.builders());
        app->state.setUseRealBackends(true);
        QSignalSpy started(&app->session, &SessionRunner::sessionStarted);
        app->session.start();
        QVERIFY(waitUntil([&] { return started.count() > 0; }));
        QCOMPARE(*fake.calls, calls);
        QVERIFY(stopAndWait(*app));
    }

    void stopWhileARequestRunsDropsItsResult() {
        installRealBackendModels();
        auto app = makeApp(3);
        auto simplifier = std::make_shared<GatedSimplifier>();
        FakeBuilders fake{nullptr, simplifier};
        app->state.setRealBackendBuilders(fake.builders());
        app->state.setUseRealBackends(true);
        QSignalSpy started(&app->session, &SessionRunner::sessionStarted);
        app->session.start();
        QVERIFY(waitUntil([&] { return started.count() > 0; }));
        QVERIFY(waitUntil([&] { return app->state.transcript().size() >= 2; }));

        const UUID id = app->state.transcript()[0].id;
        app->session.requestSimplification(id);
        QVERIFY(app->state.transcript()[0].status == Status::simplifying());
        // A weak pointer, so the test does not itself keep the pipeline alive. The wait below
        // relies on it expiring once the request's task has let go.
        const std::weak_ptr<CaptionPipeline> pipeline = app->session.pipeline();
        QSignalSpy stopped(&app->session, &SessionRunner::sessionStopped);
        app->session.stop();
        QVERIFY(waitUntil([&] { return stopped.count() > 0; }));
        // The gate opens only after the stop has been reported, so the simplifier's answer is
        // certain to come late.
        simplifier->gate.open();
        // The request's task holds the pipeline until it has handed its late result to the GUI
        // thread; that result finds no entry.
        QVERIFY(waitUntil([&] { return pipeline.expired(); }));
        // Delivers the queued late result now. Without this the empty transcript would prove
        // nothing, as the result might still be waiting in the event queue.
        QCoreApplication::sendPostedEvents();
        QVERIFY(app->state.transcript().empty());
        // The record keeps the sentence as it was before the request.
        const auto& recorded = app->state.finishedSession()->segments()[0];
        QVERIFY(recorded.segment.id == id);
        QVERIFY(recorded.outcome == SimplificationOutcome::skipped(SkipReason::notRequested));
    }

    void releasingTheStateEndsItsSession_data() {
        QTest::addColumn<QString>("moment");
        QTest::newRow("running") << "running";
        QTest::newRow("request under way") << "request";
        QTest::newRow("stop under way") << "stopping";
    }
    void releasingTheStateEndsItsSession() {
        QFETCH(QString, moment);
        std::shared_ptr<ScriptedAudioSource> source;
        auto app = makeApp(3, &source);
        app->session.start();
        QVERIFY(waitUntil([&] { return app->state.transcript().size() >= 2; }));
        if (moment == "request") app->session.requestSimplification(app->state.transcript()[0].id);
        if (moment == "stopping") app->session.stop();
        const std::weak_ptr<CaptionPipeline> pipeline = app->session.pipeline();
        // Destroys the state and the session runner together, with no wait for a stop. The test's
        // own pointer keeps the source alive, so its stop count can still be read.
        app.reset();
        QVERIFY(source->stopCount() >= 1);
        // Every thread that worked for the session has ended with it.
        QVERIFY(pipeline.expired());
        // What those threads queued for the released object is dropped (delivering it would
        // touch freed memory, which the sanitizer runs catch).
        QCoreApplication::sendPostedEvents();
    }

    void kitDiagnosticsGoToQtLogging() {
        // Static because Qt takes the message handler as a plain function pointer: the lambda
        // cannot capture, but it can use a static local.
        static QStringList seen;
        routeDiagnosticsToQt();
        const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context,
                                                        const QString& message) {
            seen << QStringLiteral("%1 %2: %3").arg(type == QtWarningMsg ? "warning" : "other", context.category, message);
        });
        diagnostics::log("orvella.pipeline", "the recogniser failed on the chunk at 1.10 s, skipped: decoder failed");
        // The old handler is put back before the comparison. A failing QCOMPARE returns at once,
        // and the test handler would then stay installed and swallow the messages of later tests.
        qInstallMessageHandler(previous);
        diagnostics::setLogSink(nullptr);
        QCOMPARE(seen, QStringList{"warning orvella.pipeline: the recogniser failed on the chunk at 1.10 s, skipped: "
                                   "decoder failed"});
    }

    void summaryTiles_data() {
        QTest::addColumn<bool>("dated");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<int>("reversions");
        QTest::addColumn<QStringList>("expected");  // "title=value:tone"
        const QStringList fr80{"fr", "fr", "fr", "fr", "en"};
        const QStringList fr79{"fr", "fr", "fr", "en", "en", "fr", "fr", "fr", "fr", "fr", "fr", "fr", "fr", "fr", "fr",
                               "fr", "fr", "fr", "fr", "fr", "fr", "en", "en", "en"};
        QTest::newRow("no dates, no languages")
            << false << 0.0 << QStringList{"", ""} << 0
            << QStringList{"Language=\u2068Français\u2069 (France):primary", "Sentences captioned=2:primary"};
        // Seconds are cut, not rounded: 59.9 s shows as 59 s. Four of five sentences are French, 4
        // / 5 = 80 %, which is still green.
        QTest::newRow("59.9 s, 80 %, one reversion")
            << true << 59.9 << fr80 << 1
            << QStringList{"Duration=0 min 59 s:primary", "Language=\u2068Français\u2069 (France):primary",
                           "Sentences captioned=5:primary", "In target language=80%:green",
                           "English reversions=1:orange"};
        // Minutes do not turn into hours: 3600 s shows as 60 min 0 s. 19 of 24 sentences are
        // French, 19 / 24 = 79.2 %, shown as 79 % and already orange.
        QTest::newRow("an hour, 79 %")
            << true << 3600.0 << fr79 << 0
            << QStringList{"Duration=60 min 0 s:primary", "Language=\u2068Français\u2069 (France):primary",
                           "Sentences captioned=24:primary", "In target language=79%:orange"};
    }
    void summaryTiles() {
        QFETCH(bool, dated);
        QFETCH(double, seconds);
        QFETCH(QStringList, languages);
        QFETCH(int, reversions);
        QFETCH(QStringList, expected);
        auto store = std::make_shared<SessionStore>(SessionConfiguration{});
        if (dated) {
            // Only the distance between start and end matters, so the current time will do. The
            // cast is needed because the seconds are a double while the system clock counts in
            // whole ticks; the fraction of 59.9 s survives it.
            const auto start = std::chrono::system_clock::now();
            store->setStartedAt(start);
            store->setEndedAt(start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                          std::chrono::duration<double>(seconds)));
        }
        double t = 0;
        for (const auto& language : languages) {
            FinalizedSegment segment{UUID(), "Phrase.", std::nullopt, t, t + 1};
            // A row's blank entry leaves the sentence without a detected language, the case in
            // which the percentage tile is missing.
            if (!language.isEmpty()) segment.detectedLanguage = language.toStdString();
            store->append({segment, SimplificationOutcome::skipped(SkipReason::notRequested), {}, {}});
            t += 2;
        }
        std::vector<ReversionSpan> spans;
        for (int i = 0; i < reversions; ++i) spans.push_back({1.0 * i, 1.0 * i + 0.5});
        store->setReversionSpans(spans);

        TestApp app;
        QVERIFY(app.state.summaryTiles().isEmpty());
        // The tiles are built from the store alone, so the metrics can be null here. Before this
        // call there is no finished session and the list is empty.
        app.state.setFinishedSession(store, nullptr);
        QStringList shown;
        for (const auto& tile : app.state.summaryTiles()) {
            const auto map = tile.toMap();
            shown << map["title"].toString() + "=" + map["value"].toString() + ":" + map["tone"].toString();
        }
        QCOMPARE(shown, expected);
    }

    void exportWritesEachFormat_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("extension");
        QTest::newRow("markdown") << int(ExportFormat::markdown) << "md";
        QTest::newRow("plain text") << int(ExportFormat::plainText) << "txt";
        QTest::newRow("csv") << int(ExportFormat::csv) << "csv";
    }
    void exportWritesEachFormat() {
        QFETCH(int, format);
        QFETCH(QString, extension);
        auto app = makeApp(3);
        app->session.start();
        QVERIFY(waitUntil([&] { return app->state.transcript().size() >= 2; }));
        // One sentence is simplified first, so the exports contain a rewrite and the metrics have
        // a simplify duration for the CSV.
        app->session.requestSimplification(app->state.transcript()[0].id);
        QVERIFY(waitUntil([&] { return !app->state.isSimplifying(); }));
        QVERIFY(stopAndWait(*app));

        QTemporaryDir dir;
        QString proposed;
        const QString target = dir.filePath("export." + extension);
        app->sessionExport.setSavePanel([&](const QString& name) {
            proposed = name;
            return std::optional(QUrl::fromLocalFile(target));
        });
        app->sessionExport.exportAs(format);
        // The proposed name carries the UTC date in ISO form, which can differ from the local date
        // around midnight.
        const QString today = QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
        QCOMPARE(proposed, "Orvella-" + today + "." + extension);
        QVERIFY(!app->state.errorMessage());

        const SessionStore& store = *app->state.finishedSession();
        std::string expected;
        // The expected text comes from calling the exporters directly. The test therefore checks
        // that the right exporter is chosen and its output written unchanged, not what the formats
        // look like.
        switch (static_cast<ExportFormat>(format)) {
        case ExportFormat::markdown: expected = TranscriptExporter::markdown(store); break;
        case ExportFormat::plainText: expected = TranscriptExporter::plainText(store); break;
        case ExportFormat::csv: expected = SessionCSVExporter::csv(store, app->state.finishedMetrics().get(), true); break;
        }
        QCOMPARE(readFile(target), expected);
        if (static_cast<ExportFormat>(format) == ExportFormat::csv) {
            // The latency columns come from the same session's metrics: the first sentence has a
            // simplify duration.
            QVERIFY(expected.find("\r\n") != std::string::npos);
            // The same store exported without metrics must give different text. If it did not, the
            // comparison with the file could pass even when the export had left the metrics out.
            QVERIFY(expected != SessionCSVExporter::csv(store, nullptr, true));
        }

        // Cancelling writes nothing; a folder that does not exist fails with the message.
        app->sessionExport.setSavePanel([](const QString&) { return std::nullopt; });
        app->sessionExport.exportAs(format);
        QVERIFY(!app->state.errorMessage());
        // The target lies in a folder that was never created, so the write fails. The summary must
        // stay open after that.
        app->sessionExport.setSavePanel([&](const QString&) { return std::optional(QUrl::fromLocalFile(dir.filePath("missing/x"))); });
        app->sessionExport.exportAs(format);
        QVERIFY(app->state.errorMessage() && app->state.errorMessage()->startsWith("Export failed: "));
        QVERIFY(app->state.showSummary());
    }
};

// Supplies the program's main function for this test class. The .moc include after it is needed
// because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way; without it
// the program does not link.
ORVELLA_GUI_TEST_MAIN(AppStateTests)
#include "AppStateTests.moc"
