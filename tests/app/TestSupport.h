#pragma once

// Shared pieces of the application's tests: a headless environment (offscreen platform,
// preferences and model store in a temporary folder, no session bus), sources and backends that
// the tests control, and waiting on the GUI thread.

#include "app/AppState.h"
#include "app/RealBackends.h"
#include "app/SessionExport.h"
#include "app/SessionRunner.h"
#include "backends/BackendFactory.h"
#include "app/tools/EventLoop.h"
#include "app/tools/ScriptedAudioSource.h"
#include "kit/core/Errors.h"
#include "kit/core/Interfaces.h"
#include "kit/models/ModelCatalog.h"
#include "tests/support/Guard.h"

#include <QApplication>
#include <QString>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace orvella {
class AppState;
class OrvellaApp;
}

namespace orvella::test {

// Serves the GUI thread's events until the condition holds; false once the guard has passed (a
// last guard against a hang, scaled in sanitizer builds: tests/support/Guard.h).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds guard = orvella::testing::kGuard) {
    return orvella::waitFor(condition, static_cast<int>(guard.count()));
}
// The same guard for Qt's own waits, which take milliseconds, and for the test hub's transfers.
inline constexpr int kGuardMs = static_cast<int>(orvella::testing::kGuard.count());
inline constexpr auto kGuardSeconds = std::chrono::duration_cast<std::chrono::seconds>(orvella::testing::kGuard);

// Before the application object exists: platform, runtime folder, preferences, no session bus.
void prepareEnvironment();
// The state object with its session runner and export, wired as the application wires them.
struct TestApp {
    AppState state;
    SessionRunner session{state};
    SessionExport sessionExport{state};
};

// A fresh, empty model store and empty preferences; called before every test function.
void resetStores();
// Writes every file of the entries into the model store, so that they count as installed.
void installModels(const std::vector<ModelEntry>& entries);
// The recogniser and the simplifiers (by default the base 0.6B one): enough for the on-device
// backends to be available.
void installRealBackendModels(const std::vector<BackendFactory::SimplifierModel>& simplifiers = {
                                  BackendFactory::SimplifierModel::qwen3_0_6B});

// `bursts` tone bursts of 3.3 s, each followed by 1.1 s of silence, delivered at once.
std::vector<ScriptedAudioSource::Phase> burstPattern(int bursts);

// A 16 kHz mono 16-bit WAV file of the pattern.
void writeWav(const std::filesystem::path& path, const std::vector<ScriptedAudioSource::Phase>& pattern);

// The application's windows on the demo conversation (four scripted bursts), the main window
// shown; with set-up done, no sheet covers it.
std::unique_ptr<OrvellaApp> makeApp(bool setupDone = true);

// The object of that name under `root`, searching the visual tree too (items made by a Repeater
// have no object parent); `find` warns when there is none.
QObject* findIn(QObject* root, const QString& name);
QObject* find(QObject* root, const char* name);

// Stops the session and waits until it has stopped.
bool stopAndWait(SessionRunner& session);
inline bool stopAndWait(TestApp& app) { return stopAndWait(app.session); }

// A one-way gate: wait() blocks until open() or the token stops.
class Gate {
public:
    void open();
    // True when opened, false when the token stopped first.
    bool wait(std::stop_token token = {});
    // True when opened within the time.
    bool waitFor(std::chrono::milliseconds time);

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

// A simplifier that answers only once its gate opens: its answer is the sentence cut after the
// first three words. Cancelled, it gives up at once.
class GatedSimplifier : public SimplifierBackend {
public:
    Gate gate;
    std::string simplify(const SimplificationRequest& request, std::stop_token token) override;
};

// A recogniser whose first call stays inside until `release` opens (or the guard passes), ignoring
// cancellation like a model in the middle of its work; it reports nothing.
class StalledRecognizer : public ASRBackend {
public:
    Gate release;
    std::atomic<bool> inside{false};
    std::optional<ASREvent> process(const std::vector<float>& samples, double audioTime, std::stop_token token) override;
    void reset() override {}
};

// On-device builders for tests: the recogniser is `asr` or else the scripted one (built after
// `asrGate` opens, when given), every simplifier is `simplifier`. `calls` records each simplifier
// built ("make <model repository>") and each warm-up ("warm <pack language>, <n> examples").
struct FakeBuilders {
    std::shared_ptr<Gate> asrGate;
    std::shared_ptr<SimplifierBackend> simplifier;
    std::shared_ptr<ASRBackend> asr = nullptr;
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    RealBackendBuilders builders() const;
};

}  // namespace orvella::test

#define ORVELLA_GUI_TEST_MAIN(TestClass)                   \
    int main(int argc, char** argv) {                      \
        orvella::test::prepareEnvironment();               \
        QApplication application(argc, argv);              \
        QApplication::setOrganizationName("OrvellaTests"); \
        QApplication::setApplicationName("OrvellaTests");  \
        TestClass tests;                                   \
        return QTest::qExec(&tests, argc, argv);           \
    }
