// A player for the capture tests: plays tones, each through a playback stream of its own, from
// one process. Arguments, in order: tone:<Hz>:<seconds>, chord:<Hz>:<Hz>:<seconds> (two streams
// at once) and gap:<seconds>.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

// One playback stream with a sine of amplitude 0.5, open while it plays.
bool play(double frequency, double seconds) {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    std::vector<float> tone(std::size_t(seconds * sampleSpec.rate));
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = 0.5f * float(std::sin(2 * std::numbers::pi * frequency * double(n) / sampleSpec.rate));
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "orvella-test-player", PA_STREAM_PLAYBACK, nullptr, "tone", &sampleSpec,
                                      nullptr, nullptr, &error);
    if (!stream) {
        std::fprintf(stderr, "no stream: %s\n", pa_strerror(error));
        return false;
    }
    bool played = pa_simple_write(stream, tone.data(), tone.size() * sizeof(float), &error) >= 0 &&
                  pa_simple_drain(stream, &error) >= 0;
    if (!played) std::fprintf(stderr, "playing failed: %s\n", pa_strerror(error));
    pa_simple_free(stream);
    return played;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        double first = 0, second = 0, seconds = 0;
        bool played = true;
        if (std::sscanf(step, "gap:%lf", &seconds) == 1) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        } else if (std::sscanf(step, "chord:%lf:%lf:%lf", &first, &second, &seconds) == 3) {
            bool other = true;
            std::thread together([&] { other = play(second, seconds); });
            played = play(first, seconds);
            together.join();
            played = played && other;
        } else if (std::sscanf(step, "tone:%lf:%lf", &first, &seconds) == 2) {
            played = play(first, seconds);
        } else {
            std::fprintf(stderr, "unknown step %s\n", step);
            return 2;
        }
        if (!played) return 1;
    }
    return 0;
}
