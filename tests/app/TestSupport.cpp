/*
 * Gives the GUI tests a private environment, fake model files, synthetic audio and backends whose
 * timing the tests control. prepareEnvironment() has to run before the application object exists;
 * resetStores() then gives each test a new numbered data folder under one temporary folder shared
 * by the process. Tests fill that store with placeholder files, build an application on scripted
 * audio, and look up its QML objects by name. The gates connect test and worker threads: a fake
 * backend blocks on one until the test opens it.
 */
#include "TestSupport.h"

#include "app/AppState.h"
#include "app/OrvellaApp.h"
#include "app/Preferences.h"
#include "backends/BackendFactory.h"
#include "kit/models/ModelStore.h"
#include "kit/session/MockASRBackend.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

namespace orvella::test {

namespace {

// Made at the first call and kept until the process ends, when QTemporaryDir removes the folder
// with its contents.
QTemporaryDir& scratch() {
    static QTemporaryDir dir;
    return dir;
}

int storeNumber = 0;

}  // namespace

// Qt reads the platform variable while QApplication is constructed, so setting it later would have
// no effect.
void prepareEnvironment() {
    const QString root = scratch().path();
    // A platform chosen by the caller is kept, for example to watch the tests on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QString runtime = root + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        // The XDG rules ask for a runtime folder that only its owner can access.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    QDir().mkpath(root + QStringLiteral("/home"));
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root + QStringLiteral("/settings"));
    resetStores();
}

// The counter gives every call an unused folder, data-1, data-2 and so on, so no files pass from
// one test to the next.
void resetStores() {
    const QString data = scratch().path() + QStringLiteral("/data-%1").arg(++storeNumber);
    QDir().mkpath(data);
    qputenv("XDG_DATA_HOME", data.toUtf8());
    QSettings().clear();
}

void installModels(const std::vector<ModelEntry>& entries) {
    const auto root = ModelStore::defaultRoot();
    for (const auto& entry : entries) {
        for (const auto& file : entry.files) {
            const auto path = root / entry.repo / file.path;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "x";
        }
    }
}

// Picks entries from both catalogs by repository. begin() and end() come from two calls, so
// fineTuneModels() must return a reference to one lasting container.
void installRealBackendModels(const std::vector<BackendFactory::SimplifierModel>& simplifiers) {
    std::vector<ModelEntry> entries;
    auto catalog = ModelCatalog::launchModels();
    catalog.insert(catalog.end(), ModelCatalog::fineTuneModels().begin(), ModelCatalog::fineTuneModels().end());
    for (const auto& entry : catalog) {
        const bool wanted = std::any_of(simplifiers.begin(), simplifiers.end(),
                                        [&](BackendFactory::SimplifierModel m) { return m.repositoryId() == entry.repo; });
        if (entry.repo == BackendFactory::asrRepositoryId || wanted) entries.push_back(entry);
    }
    installModels(entries);
}

// burstPattern(4) gives 8 phases and 4 × 4.4 = 17.6 s of audio; zero bursts give an empty pattern.
std::vector<ScriptedAudioSource::Phase> burstPattern(int bursts) {
    std::vector<ScriptedAudioSource::Phase> pattern;
    for (int i = 0; i < bursts; ++i) {
        pattern.push_back(ScriptedAudioSource::Phase::speech(3.3));
        pattern.push_back(ScriptedAudioSource::Phase::silence(1.1));
    }
    return pattern;
}

void writeWav(const std::filesystem::path& path, const std::vector<ScriptedAudioSource::Phase>& pattern) {
    constexpr std::uint32_t rate = kSampleRate;
    std::vector<std::int16_t> samples;
    for (const auto& phase : pattern) {
        // At 16 kHz a 3.3 s burst is 52800 samples and a 1.1 s pause 17600.
        const auto count = static_cast<long long>(std::llround(phase.seconds * rate));
        for (long long i = 0; i < count; ++i) {
            // A 220 Hz tone at 0.3 of full scale, peaking at about 9830 of 32767.
            const double value = phase.kind == ScriptedAudioSource::Phase::Kind::speech
                                     ? 0.3 * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(samples.size()) / rate)
                                     : 0.0;
            samples.push_back(static_cast<std::int16_t>(std::lround(value * 32767)));
        }
    }
    std::ofstream out(path, std::ios::binary);
    // Writes the host's byte order, which matches WAV's on little-endian machines.
    const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // 36 is what follows this field before the samples: 4 for "WAVE", 24 for the format chunk, 8
    // for the data header.
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(rate);
    // Bytes per second, then bytes per frame and bits per sample.
    put32(rate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

// Preferences, audio source and selection are set before the window is shown, so it comes up in
// its final state.
std::unique_ptr<OrvellaApp> makeApp(bool setupDone) {
    auto app = std::make_unique<OrvellaApp>();
    app->preferences().setHasCompletedSetup(setupDone);
    app->session().setSourceMaker(
        [](const SourceSelection&) { return std::make_shared<ScriptedAudioSource>(burstPattern(4)); });
    app->appState().setSourceSelection(SourceSelection::demoClip());
    app->showMainWindow();
    return app;
}

// Tries the object itself, then its QObject descendants, then the visual children recursively. A
// window is searched through its content item.
QObject* findIn(QObject* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    if (QObject* object = root->findChild<QObject*>(name)) return object;
    QQuickItem* item = qobject_cast<QQuickItem*>(root);
    if (auto* window = qobject_cast<QQuickWindow*>(root)) item = window->contentItem();
    if (!item) return nullptr;
    for (QQuickItem* child : item->childItems())
        if (QObject* object = findIn(child, name)) return object;
    return nullptr;
}

QObject* find(QObject* root, const char* name) {
    QObject* object = findIn(root, QLatin1String(name));
    if (!object) qWarning("no object named %s", name);
    return object;
}

// The spy is made before stop(), so a signal sent during the call is counted too.
bool stopAndWait(SessionRunner& session) {
    QSignalSpy stopped(&session, &SessionRunner::sessionStopped);
    session.stop();
    return waitUntil([&] { return stopped.count() > 0; });
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    // Notified after the lock is released, so woken threads can take it at once.
    cv_.notify_all();
}

bool Gate::wait(std::stop_token token) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, token, [this] { return open_; });
    return open_;
}

bool Gate::waitFor(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, time, [this] { return open_; });
}

// `inside` tells the test when the worker is in the call; the stop token is ignored on purpose.
std::optional<ASREvent> StalledRecognizer::process(const std::vector<float>&, double, std::stop_token) {
    inside = true;
    release.waitFor(orvella::testing::kGuard);
    inside = false;
    return std::nullopt;
}

// The third space ends the copy: "Bonjour tout le monde." becomes "Bonjour tout le.". A shorter
// sentence is kept whole, with a period added.
std::string GatedSimplifier::simplify(const SimplificationRequest& request, std::stop_token token) {
    if (!gate.wait(token)) throw CancellationError();
    std::string out;
    int words = 0;
    for (char c : request.sentence) {
        if (c == ' ' && ++words == 3) break;
        out += c;
    }
    return out + ".";
}

// The lambdas copy the shared pointers, so they stay valid after this struct is gone and still
// write to the same `calls`.
RealBackendBuilders FakeBuilders::builders() const {
    RealBackendBuilders b;
    b.makeASR = [gate = asrGate, asr = asr](const std::string&) -> std::shared_ptr<ASRBackend> {
        if (gate) gate->wait();
        if (asr) return asr;
        return std::make_shared<MockASRBackend>(MockASRBackend::demoFrenchScript(), 4, true);
    };
    b.makeSimplifier = [simplifier = simplifier, calls = calls](BackendFactory::SimplifierModel model) {
        calls->push_back("make " + model.repositoryId());
        return simplifier;
    };
    b.warmUp = [calls = calls](SimplifierBackend&, const FrameworkPack& pack) {
        calls->push_back("warm " + pack.language + ", " + std::to_string(pack.fewShots.size()) + " examples");
    };
    return b;
}

}  // namespace orvella::test
