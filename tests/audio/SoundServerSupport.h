#pragma once

// The sound server the audio tests capture from: the shared private server of scripts/test-env.d
// (PULSE_SERVER, of the kind ORVELLA_TEST_SOUND_SERVER names), its devices as `pactl` shows them,
// and private servers of a test's own (scripts/sound-server.sh).

#include "AudioTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/file.h>

namespace orvella::testing {

inline void pause(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Polls `done` every 20 ms until it holds or `seconds` have passed (by default the guard of
// tests/support/Guard.h); whether it held.
inline bool waitFor(const std::function<bool()>& done,
                    double seconds = std::chrono::duration<double>(kGuard).count()) {
    auto deadline = ContinuousClock::now() + durationFromSeconds(seconds);
    while (!done()) {
        if (ContinuousClock::now() >= deadline) return false;
        pause(0.02);
    }
    return true;
}

// Silence in the capture: what a null sink renders when nothing plays.
constexpr float kSilence = 1e-4f;
// Speech, or a tone of amplitude 0.5, is well above this.
constexpr double kAudible = 0.02;

// "pulseaudio" or "pipewire".
inline std::string serverKind() {
    const char* kind = std::getenv("ORVELLA_TEST_SOUND_SERVER");
    return kind ? kind : "pulseaudio";
}

// Tests on the shared server: skipped without one; they take turns on it, since they share its
// devices, even under `ctest -j`.
class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* server = std::getenv("PULSE_SERVER");
        if (!server) GTEST_SKIP() << "PULSE_SERVER is unset: no sound server to capture from";
        std::string socket = server;
        fs::path lock = socket.rfind("unix:", 0) == 0 ? fs::path(socket.substr(5)).parent_path() : fs::temp_directory_path();
        lockFile_ = open((lock / "orvella-audio-tests.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lockFile_, 0);
        ASSERT_EQ(flock(lockFile_, LOCK_EX), 0);
        restoreMonitorReaders();
    }
    void TearDown() override {
        if (lockFile_ >= 0) close(lockFile_);
    }

private:
    // A change of default source drags the low-latency readers of scripts/sound-server.sh along
    // with it; without them their sink renders in 2 s blocks, and later tests hear sound late.
    static void restoreMonitorReaders();

    int lockFile_ = -1;
};

// The standard output of a shell command, and whether it exited with 0.
inline bool run(const std::string& command, std::string* output = nullptr) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

inline nlohmann::json pactlList(const std::string& what) {
    std::string output;
    run("pactl -f json list " + what, &output);
    auto parsed = nlohmann::json::parse(output, nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

inline void SoundServer::restoreMonitorReaders() {
    auto sources = pactlList("sources");
    for (auto& output : pactlList("source-outputs")) {
        std::string keeps = output["properties"].value("orvella.keeps", "");
        if (keeps.empty()) continue;
        bool inPlace = false;
        for (auto& source : sources)
            if (source.value("index", -1) == output.value("source", -2)) inPlace = source.value("name", "") == keeps;
        if (inPlace) continue;
        run("pactl move-source-output " + std::to_string(output.value("index", -1)) + " " + keeps);
        // The block under way when it left keeps its 2 s: start the sink's rendering afresh.
        std::string sink = keeps.substr(0, keeps.rfind(".monitor"));
        run("pactl suspend-sink " + sink + " 1 && pactl suspend-sink " + sink + " 0");
    }
}

inline std::string pactlLine(const std::string& arguments) {
    std::string output;
    run("pactl " + arguments + " 2>/dev/null", &output);
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

inline std::string defaultSink() { return pactlLine("get-default-sink"); }
inline std::string defaultSource() { return pactlLine("get-default-source"); }

// The media names of this process's record streams with application name `application`.
inline std::vector<std::string> recordStreamNames(const std::string& application) {
    std::vector<std::string> names;
    for (auto& output : pactlList("source-outputs")) {
        auto& p = output["properties"];
        if (p.value("application.name", "") == application &&
            p.value("application.process.id", "") == std::to_string(getpid()))
            names.push_back(p.value("media.name", ""));
    }
    return names;
}

// The sources this process's record streams named `mediaName` read from.
inline std::vector<std::string> recordingFrom(const std::string& mediaName) {
    auto sources = pactlList("sources");
    std::vector<std::string> names;
    for (auto& output : pactlList("source-outputs")) {
        auto& p = output["properties"];
        if (p.value("media.name", "") != mediaName || p.value("application.process.id", "") != std::to_string(getpid()))
            continue;
        for (auto& source : sources)
            if (source.value("index", -1) == output.value("source", -2)) names.push_back(source.value("name", ""));
    }
    return names;
}

// Waits until this process records stream `mediaName` from `source` alone.
inline bool waitForRecordingFrom(const std::string& mediaName, const std::string& source) {
    return waitFor([&] { return recordingFrom(mediaName) == std::vector<std::string>{source}; });
}

inline bool hasPlaybackStream(pid_t pid) {
    for (auto& input : pactlList("sink-inputs"))
        if (input["properties"].value("application.process.id", "") == std::to_string(pid)) return true;
    return false;
}

inline void waitForPlaybackStream(pid_t pid) {
    ASSERT_TRUE(waitFor([&] { return hasPlaybackStream(pid); })) << "player " << pid << " never played";
}

// Waits until the process has a record stream on the server.
inline void waitForRecordStream(pid_t pid) {
    ASSERT_TRUE(waitFor([&] {
        for (auto& output : pactlList("source-outputs"))
            if (output["properties"].value("application.process.id", "") == std::to_string(pid)) return true;
        return false;
    })) << "recorder " << pid << " never recorded";
}

// A module loaded on the shared server for one test: unloaded at the end, and the defaults it may
// have changed put back.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& arguments) { index_ = pactlLine("load-module " + arguments); }
    ~LoadedModule() {
        unload();
        run("pactl set-default-sink orvella_speakers; pactl set-default-source orvella_mic");
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return !index_.empty(); }
    void unload() {
        if (!index_.empty()) run("pactl unload-module " + index_);
        index_.clear();
    }

private:
    std::string index_;
};

// Sets a default and waits until the server (or PipeWire's session manager) has taken it.
inline bool setDefault(const std::string& kind, const std::string& name) {
    run("pactl set-default-" + kind + " " + name);
    return waitFor([&] { return pactlLine("get-default-" + kind) == name; });
}

// Polls the capture until the tone of `frequency` is in it; its amplitude then, or at the end.
inline double waitForTone(const Collector& collector, double frequency,
                          double seconds = std::chrono::duration<double>(kGuard).count()) {
    double amplitude = 0;
    waitFor([&] { return (amplitude = toneAmplitude(collector.samples(), frequency)) > 0.3; }, seconds);
    return amplitude;
}

// The test player, playing on `sink` (empty: the default one).
inline std::unique_ptr<ChildProcess> player(const std::string& sink, std::vector<std::string> steps) {
    std::vector<std::string> arguments{"env"};
    if (!sink.empty()) arguments.push_back("PULSE_SINK=" + sink);
    arguments.push_back(ORVELLA_TEST_PLAYER);
    arguments.insert(arguments.end(), steps.begin(), steps.end());
    return std::make_unique<ChildProcess>(arguments);
}

// A sound server of this test's own, of the shared server's kind, stopped at the end.
class PrivateServer {
public:
    PrivateServer() {
        dir_ = fs::temp_directory_path() / ("orvella-server-" + std::to_string(getpid()) + "-" + std::to_string(++count()));
        fs::remove_all(dir_);
        std::string output;
        if (!run(script() + " start " + serverKind() + " '" + dir_.string() + "'", &output)) return;
        for (std::size_t at = 0; at < output.size();) {
            std::size_t end = output.find('\n', at);
            if (end == std::string::npos) end = output.size();
            std::string line = output.substr(at, end - at);
            if (auto eq = line.find('='); eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
            at = end + 1;
        }
    }
    ~PrivateServer() {
        run(script() + " stop '" + dir_.string() + "'");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool started() const { return values_.count("SOUND_SERVER") != 0; }
    std::string address() const { return value("SOUND_SERVER"); }
    // The process that serves the protocol, and the one that holds the audio graph (the same
    // process for PulseAudio).
    pid_t pid() const { return pid_t(std::stoi(value("SOUND_SERVER_PID", "0"))); }
    pid_t corePid() const { return pid_t(std::stoi(value("SOUND_SERVER_CORE_PID", "0"))); }

private:
    static std::string script() { return std::string("bash '") + ORVELLA_SOURCE_DIR + "/scripts/sound-server.sh'"; }
    static int& count() {
        static int n = 0;
        return n;
    }
    std::string value(const std::string& key, const std::string& fallback = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? fallback : it->second;
    }

    fs::path dir_;
    std::map<std::string, std::string> values_;
};

}  // namespace orvella::testing
