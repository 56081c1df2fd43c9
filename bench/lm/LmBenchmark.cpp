// Language-model speed on this machine, against its measured memory bandwidth.
// Run: build/bench/lm/lm_benchmark [--quick] [--shapes 0.6b|1.7b] [--kernels] [--decode-only] [--prefill-only]
//                                   [--accuracy] [--threads N] [--context N]
//
// A random model of the exact shapes of Qwen3-0.6B / Qwen3-1.7B (4-bit, group 64, BF16 scales) is
// written in the published folder format to a temporary folder and run through the whole forward
// pass. Decode streams every weight once per token, and the cached keys and values once: its ceiling
// is bandwidth / (file size + cache size). The cache is trimmed back after each decoded token, so that
// every token is decoded after the same number of cached positions.
// --kernels runs only the quantised products over the same matrices (no attention, norms, ...).
// --accuracy compares the logits of every target with the scalar target's (no timing).
// --context sets the positions cached before the decoded ones (default 16): attention's share grows with it.
#include "bench/common/CommandLine.h"

#include <sys/resource.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CpuTarget.h"
#include "Kernels.h"
#include "runtime/lm/LanguageModel.h"
#include "tests/support/TempDir.h"

using namespace orvella::rt;
using Clock = std::chrono::steady_clock;

static bool decodeOnly = false;  // only the whole model's decode (for profiling and A/B runs)
static bool prefillOnly = false;  // only the whole model's prefill (likewise)
static int onlyThreads = 0;      // decode with this many threads only
static int context = 16;         // prompt positions before decoding

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Read bandwidth in GB/s: a buffer far larger than the caches, summed by `threads` threads.
double readBandwidth(const std::vector<uint64_t>& buf, int threads) {
    ThreadPool pool(threads);
    using V = unsigned long long __attribute__((vector_size(32)));
    const int64_t blocks = static_cast<int64_t>(buf.size() / 4);
    std::atomic<unsigned long long> sink{0};
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        pool.parallelFor(threads, [&](int64_t b, int64_t e) {
            for (int64_t part = b; part < e; ++part) {
                const int64_t from = blocks * part / threads, to = blocks * (part + 1) / threads;
                V a{}, c{}, d{}, f{};
                int64_t i = from;
                for (; i + 4 <= to; i += 4) {
                    V v0, v1, v2, v3;
                    std::memcpy(&v0, &buf[4 * i], 32);
                    std::memcpy(&v1, &buf[4 * i + 4], 32);
                    std::memcpy(&v2, &buf[4 * i + 8], 32);
                    std::memcpy(&v3, &buf[4 * i + 12], 32);
                    a += v0;
                    c += v1;
                    d += v2;
                    f += v3;
                }
                const V s = a + c + d + f;
                sink += s[0] + s[1] + s[2] + s[3];
            }
        });
        best = std::max(best, buf.size() * 8.0 / seconds(t0, Clock::now()) / 1e9);
    }
    return best;
}

struct Shapes {
    const char* name;
    int64_t hidden, inter, qOut, kvOut, layers, vocab;
};

struct Weights {
    std::vector<std::byte> storage;
    std::vector<QuantMatrix> layers;  // 7 per layer: q k v o gate up down
    QuantMatrix head;
    std::size_t bytes = 0;
};

Weights makeWeights(const Shapes& s) {
    const int bits = 4, group = 64;
    std::vector<std::pair<int64_t, int64_t>> dims;
    for (int64_t l = 0; l < s.layers; ++l)
        for (auto d : {std::pair{s.qOut, s.hidden}, {s.kvOut, s.hidden}, {s.kvOut, s.hidden}, {s.hidden, s.qOut},
                       {s.inter, s.hidden}, {s.inter, s.hidden}, {s.hidden, s.inter}})
            dims.push_back(d);
    dims.push_back({s.vocab, s.hidden});  // tied output head
    auto size = [&](int64_t r, int64_t c) { return static_cast<std::size_t>(r * c * bits / 8 + 2 * r * (c / group) * 2); };
    Weights w;
    for (auto [r, c] : dims) w.bytes += size(r, c);
    w.storage.resize(w.bytes);
    // Random codes; scales of mixed sign and small biases (BF16).
    std::mt19937_64 rng(42);
    auto* words = reinterpret_cast<uint64_t*>(w.storage.data());
    for (std::size_t i = 0; i < w.bytes / 8; ++i) words[i] = rng();
    std::size_t off = 0;
    for (auto [r, c] : dims) {
        QuantMatrix m;
        m.bits = bits;
        m.groupSize = group;
        m.rows = r;
        m.cols = c;
        m.scaleType = DType::BF16;
        m.packed = w.storage.data() + off;
        const std::size_t packed = static_cast<std::size_t>(r * c * bits / 8);
        m.scales = m.packed + packed;
        m.biases = m.scales + r * (c / group) * 2;
        auto* sb = reinterpret_cast<uint16_t*>(const_cast<std::byte*>(m.scales));
        for (int64_t i = 0; i < 2 * r * (c / group); ++i) sb[i] = static_cast<uint16_t>(0x3c00 | (rng() & 0x80ff));
        off += size(r, c);
        if (static_cast<int64_t>(w.layers.size()) < 7 * s.layers) w.layers.push_back(m);
        else w.head = m;
    }
    return w;
}

// One decode step: every matrix once, as the forward pass does per token.
void decodeStep(const Weights& w, std::vector<float>& x, std::vector<float>& y, ThreadPool& pool) {
    for (const auto& m : w.layers) qmatvec(m, x.data(), y.data(), &pool);
    qmatvec(w.head, x.data(), y.data(), &pool);
}

double decodeTokensPerSecond(const Weights& w, ThreadPool& pool, double minSeconds) {
    std::vector<float> x(8192, 0.01f), y(200000);
    decodeStep(w, x, y, pool);
    int tokens = 0;
    const auto t0 = Clock::now();
    do {
        decodeStep(w, x, y, pool);
        ++tokens;
    } while (seconds(t0, Clock::now()) < minSeconds);
    return tokens / seconds(t0, Clock::now());
}

// Tokens per prefill call, as the application's token iterator feeds a prompt.
constexpr int64_t kPrefillStep = 512;

double prefillTokensPerSecond(const Weights& w, ThreadPool& pool, int64_t tokens) {
    const int64_t maxCols = std::max(w.layers[6].cols, w.layers[3].cols);
    std::vector<float> x(static_cast<std::size_t>(tokens * maxCols), 0.01f);
    int64_t maxRows = 0;
    for (const auto& m : w.layers) maxRows = std::max(maxRows, m.rows);
    std::vector<float> y(static_cast<std::size_t>(tokens * maxRows)), logits(static_cast<std::size_t>(w.head.rows));
    const auto t0 = Clock::now();
    // In steps of at most kPrefillStep tokens, as the token iterator prefills a prompt.
    for (int64_t t = 0; t < tokens; t += kPrefillStep)
        for (const auto& m : w.layers) qmatmul(m, x.data(), std::min(kPrefillStep, tokens - t), y.data(), &pool);
    qmatvec(w.head, x.data(), logits.data(), &pool);  // logits of the last position only
    return tokens / seconds(t0, Clock::now());
}

struct Busy {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit Busy(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                volatile uint64_t v = 0;
                while (!stop.load(std::memory_order_relaxed)) v = v + 1;
            });
    }
    ~Busy() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

struct Figures {
    double best = 0;
    int bestThreads = 1;
};

void printDecode(int threads, double tps, double bytes, double bw) {
    const double bound = bw * 1e9 / bytes;
    std::printf("  decode %d thread%s: %7.1f tok/s = %5.1f GB/s; bound %6.1f tok/s; %3.0f %% of bound\n", threads,
                threads == 1 ? " " : "s", tps, tps * bytes / 1e9, bound, 100 * tps / bound);
}

// Tokens per second of wall time, each decoded after context + 1 cached positions; cpuRate (if given):
// per second of this thread's CPU time, which with one thread is the whole work and does not count
// time the scheduler gives to others.
double modelDecode(orvella::lm::Model& model, double minSeconds, double* cpuRate = nullptr) {
    auto caches = model.newCache({});
    std::vector<int32_t> prompt;
    for (int i = 0; i < context; ++i) prompt.push_back(1000 + 37 * (i % 4000));
    model.prefill(prompt, caches);
    model.forward({7}, caches);
    int tokens = 0;
    const auto t0 = Clock::now();
    const double c0 = threadSeconds();
    do {
        model.forward({static_cast<int32_t>(100 + tokens % 5000)}, caches);
        for (auto& c : caches) c->trim(1);
        ++tokens;
    } while (seconds(t0, Clock::now()) < minSeconds);
    if (cpuRate) *cpuRate = tokens / (threadSeconds() - c0);
    return tokens / seconds(t0, Clock::now());
}

double modelPrefill(orvella::lm::Model& model, int tokens) {
    std::vector<int32_t> prompt;
    for (int i = 0; i < tokens; ++i) prompt.push_back(200 + (i * 7919) % 150000);
    double best = 0;
    for (int rep = 0; rep < 2; ++rep) {
        auto caches = model.newCache({});
        const auto t0 = Clock::now();
        for (int t = 0; t < tokens; t += kPrefillStep) {
            const auto end = prompt.begin() + std::min<int64_t>(tokens, t + kPrefillStep);
            const std::vector<int32_t> step(prompt.begin() + t, end);
            if (end == prompt.end()) model.forward(step, caches);
            else model.prefill(step, caches);
        }
        best = std::max(best, tokens / seconds(t0, Clock::now()));
    }
    return best;
}

// A random model folder of the preset's shapes; false (and a line saying so) when it could not be written.
bool writeModelFolder(const orvella::testing::TempDir& dir, const char* preset) {
    const std::string cmd = std::string("/usr/bin/python3 '") + ORVELLA_SOURCE_DIR +
                            "/tests/runtime/lm/tools/make_tiny_qwen3.py' '" + dir.path().string() + "' --preset " +
                            preset + " --random-codes";
    if (std::system(cmd.c_str()) == 0) return true;
    std::printf("  (could not write the model folder: %s)\n", cmd.c_str());
    return false;
}

// The last position's logits of a prompt on every target, prefilled whole, in steps of 64 and token by
// token, against the scalar target's whole prompt (float products of the dequantised weights): the
// largest difference as a fraction of the largest reference logit.
void accuracy(const char* preset, int cores) {
    orvella::testing::TempDir dir("orvella-lm-bench");
    if (!writeModelFolder(dir, preset)) return;
    std::vector<int32_t> prompt;
    for (int i = 0; i < 100; ++i) prompt.push_back(200 + (i * 7919) % 150000);
    auto run = [&](cpu::Target t, int step) {
        cpu::setTarget(t);
        auto model = orvella::lm::loadModel(dir.path(), cores);
        auto caches = model->newCache({});
        if (step == 0) return model->forward(prompt, caches);
        return orvella::lm::prefillPrompt(*model, prompt, caches, step, true);
    };
    const std::vector<float> ref = run(cpu::Target::Scalar, 0);
    float top = 0;
    for (float v : ref) top = std::max(top, std::abs(v));
    std::printf("\nQwen3-%s shapes, last logits of a %zu-token prompt against the scalar target's whole prompt "
                "(largest |difference| / largest |logit| %.2f; goal <= 0.5 %%):\n",
                preset, prompt.size(), top);
    for (cpu::Target t : cpu::available()) {
        std::printf("  %-7s", cpu::name(t));
        for (auto [step, label] : {std::pair{0, "whole"}, {64, "steps of 64"}, {1, "token by token"}}) {
            const std::vector<float> got = run(t, step);
            float worst = 0;
            for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(got[i] - ref[i]));
            std::printf("  %s %.3f %%", label, 100 * worst / top);
        }
        std::printf("\n");
    }
    cpu::setTarget(std::nullopt);
}

void wholeModel(const char* preset, int cores, double bw1, double bwAll, double minSeconds) {
    orvella::testing::TempDir dir("orvella-lm-bench");
    if (!writeModelFolder(dir, preset)) return;
    const double fileBytes = static_cast<double>(std::filesystem::file_size(dir.path() / "model.safetensors"));
    // A decoded token reads every weight and the keys and values (half floats) of every position it sees.
    const orvella::lm::ModelConfig cfg = orvella::lm::loadModelConfig(dir.path());
    const double cacheBytes =
        static_cast<double>(context + 2) * static_cast<double>(cfg.numLayers * cfg.numKVHeads * cfg.headDim) * 2 * 2;
    const double bytes = fileBytes + cacheBytes;
    std::printf("\nQwen3-%s shapes, whole forward pass: model.safetensors %.1f MB and the key-value cache %.1f MB "
                "(%d positions) read per decoded token\n",
                preset, fileBytes / 1e6, cacheBytes / 1e6, context + 2);
    std::vector<int> counts = {1, 2, 4};
    if (cores > 4) counts.push_back(cores);
    if (onlyThreads) counts = {onlyThreads};
    Figures f;
    if (prefillOnly) counts.clear();
    for (int t : counts) {
        const long rss0 = residentKiB();
        auto model = orvella::lm::loadModel(dir.path(), t);
        double cpuRate = 0;
        const double tps = modelDecode(*model, minSeconds, &cpuRate);
        printDecode(t, tps, bytes, t == 1 ? bw1 : bwAll);
        if (t == 1) std::printf("    (1 thread: %.1f tok per CPU second)\n", cpuRate);
        if (t == counts.back())
            std::printf("  resident after loading and decoding: +%.1f MB (file %.1f MB)\n",
                        (residentKiB() - rss0) * 1024.0 / 1e6, fileBytes / 1e6);
        if (tps > f.best) f.best = tps, f.bestThreads = t;
    }
    if (decodeOnly) return;
    // With --threads, prefill and the loaded run use that count too.
    const int threads = onlyThreads ? onlyThreads : cores;
    auto model = orvella::lm::loadModel(dir.path(), threads);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    const double prefill = modelPrefill(*model, 512);
    getrusage(RUSAGE_SELF, &r1);
    std::printf("  prefill 512 tokens in steps of %lld, %d threads: %.0f tok/s = %.1fx best decode (%d threads)\n",
                static_cast<long long>(kPrefillStep), threads, prefill, prefill / f.best, f.bestThreads);
    // Both runs' CPU time of all threads (waiting ones spin a little): the work, whatever the load.
    auto cpu = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    std::printf("    (%.0f tok per CPU second of all threads)\n", 2 * 512 / (cpu(r1) - cpu(r0)));
    if (prefillOnly) return;
    const double unloaded = modelDecode(*model, minSeconds);
    double loaded;
    {
        Busy busy(cores);
        loaded = modelDecode(*model, minSeconds);
    }
    std::printf("  decode, %d threads, %d busy threads beside: %.1f tok/s = %.0f %% of unloaded (%.1f)\n", threads,
                cores, loaded, 100 * loaded / unloaded, unloaded);
}

}  // namespace

int main(int argc, char** argv) {
    const orvella::bench::CommandLine args(
        argc, argv, "[--quick] [--shapes 0.6b|1.7b] [--kernels] [--decode-only] [--prefill-only] [--accuracy] [--threads N] "
        "[--context N]",
        "Language-model speed on random models of the Qwen3-0.6B and 1.7B shapes, against this machine's\n"
        "memory bandwidth.",
        {{"--quick", "", "shorter measurements (0.5 s each instead of 2 s)"},
         {"--shapes", "0.6b|1.7b", "one of the two model shapes only"},
         {"--kernels", "", "only the quantised products over the model's matrices"},
         {"--decode-only", "", "only the whole model's decode"},
         {"--prefill-only", "", "only the whole model's prefill"},
         {"--accuracy", "", "only the logits of every target against the scalar one"},
         {"--threads", "N", "decode with N threads only"},
         {"--context", "N", "positions cached before the decoded ones (default 16)"}});
    const bool quick = args.has("--quick"), kernelsOnly = args.has("--kernels");
    const std::string only = args.text("--shapes");
    if (!only.empty() && only != "0.6b" && only != "1.7b") args.refuse("--shapes takes 0.6b or 1.7b, not '" + only + "'");
    decodeOnly = args.has("--decode-only");
    prefillOnly = args.has("--prefill-only");
    onlyThreads = args.number("--threads", 0);
    context = args.number("--context", context);
    const double minSeconds = quick ? 0.5 : 2.0;
    const int cores = ThreadPool::physicalCores();
    if (args.has("--accuracy")) {
        for (const char* preset : {"0.6b", "1.7b"})
            if (only.empty() || only == preset) accuracy(preset, cores);
        return 0;
    }
    std::printf("CPU target: %s; physical cores: %d; load average at start: ",
                std::string(orvella::rt::cpu::describe()).c_str(), cores);
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg; date -u");

    double bw1, bwAll;
    {
        std::vector<uint64_t> buf((std::size_t{512} << 20) / 8);
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i;
        bw1 = readBandwidth(buf, 1);
        bwAll = readBandwidth(buf, cores);
    }
    std::printf("read bandwidth: %.1f GB/s with 1 thread, %.1f GB/s with %d threads\n", bw1, bwAll, cores);

    if (!decodeOnly && !prefillOnly) {
        // The kernel's own speed, weights in cache: the ceiling one core reaches without memory stalls.
        const Shapes small{"in-cache", 1024, 1024, 1024, 1024, 0, 384};
        Weights w = makeWeights(small);
        ThreadPool one(1);
        std::vector<float> x(1024, 0.01f), y(1024);
        // Best of many short batches: on a shared machine, the quiet moments show the kernel's speed.
        double best = 1e9;
        const auto t0 = Clock::now();
        do {
            const auto b0 = Clock::now();
            for (int i = 0; i < 20; ++i) qmatvec(w.head, x.data(), y.data(), &one);
            best = std::min(best, seconds(b0, Clock::now()) / 20);
        } while (seconds(t0, Clock::now()) < minSeconds);
        std::printf("decode kernel, 1 thread, %lldx%lld weights in cache: %.1f GB/s of 4-bit weights (%.2f us per call)\n",
                    static_cast<long long>(w.head.rows), static_cast<long long>(w.head.cols), w.bytes / best / 1e9,
                    best * 1e6);
    }

    if (!decodeOnly && !prefillOnly) {
        // The products of many tokens on one core: arithmetic, not memory, bounds them. From 8 tokens x
        // as int16 per group. Timed in this thread's CPU time (the pool
        // of one runs inline), so that time the scheduler gives to others on a shared machine is not
        // counted.
        const Shapes small{"in-cache", 1024, 1024, 1024, 1024, 0, 1024};
        Weights w = makeWeights(small);
        ThreadPool one(1);
        std::printf("quantised products, 1 thread, 1024x1024 4-bit:");
        for (int64_t n : {8, 16, 31, 32, 64, 512}) {
            std::vector<float> x(static_cast<std::size_t>(n * 1024)), y(static_cast<std::size_t>(n * 1024));
            std::mt19937 rng(5);
            std::normal_distribution<float> d(0.f, 1.f);
            for (auto& v : x) v = d(rng);
            double best = 1e9;
            const auto t0 = Clock::now();
            do {
                const double b0 = threadSeconds();
                qmatmul(w.head, x.data(), n, y.data(), &one);
                best = std::min(best, threadSeconds() - b0);
            } while (seconds(t0, Clock::now()) < minSeconds / 2);
            std::printf(" %lld tok %.0f", static_cast<long long>(n), 2.0 * n * 1024 * 1024 / best / 1e9);
        }
        std::printf(" GFLOP/s\n");
    }

    if (!decodeOnly && !prefillOnly) {
        // Dense BF16 products at the speech model's shapes (prefill-like batches of rows).
        const int64_t rows = 4096, cols = 1024;
        std::vector<uint16_t> wbits(static_cast<std::size_t>(rows * cols));
        std::mt19937 rng(3);
        for (auto& b : wbits) b = static_cast<uint16_t>(0x3c00 | (rng() & 0x80ff));
        const DenseMatrix w{reinterpret_cast<const std::byte*>(wbits.data()), DType::BF16, rows, cols};
        ThreadPool pool(0);
        for (int64_t n : {14, 32, 64, 130}) {
            std::vector<float> x(static_cast<std::size_t>(n * cols), 0.01f), y(static_cast<std::size_t>(n * rows));
            double best = 1e9;
            const auto t0 = Clock::now();
            do {
                const auto b0 = Clock::now();
                matmul(w, x.data(), n, y.data(), &pool);
                best = std::min(best, seconds(b0, Clock::now()));
            } while (seconds(t0, Clock::now()) < minSeconds / 2);
            std::printf("dense BF16 %lldx%lld times %lld rows, %d threads: %.0f GFLOP/s (%.2f ms)\n",
                        static_cast<long long>(rows), static_cast<long long>(cols), static_cast<long long>(n),
                        pool.size(), 2.0 * n * rows * cols / best / 1e9, best * 1e3);
        }
    }

    if (!kernelsOnly) {
        for (const char* preset : {"0.6b", "1.7b"})
            if (only.empty() || only == preset) wholeModel(preset, cores, bw1, bwAll, minSeconds);
        std::printf("\nload average at the end: ");
        std::fflush(stdout);
        std::system("cut -d' ' -f1-3 /proc/loadavg");
        return 0;
    }

    const Shapes all[] = {{"Qwen3-0.6B", 1024, 3072, 2048, 1024, 28, 151936},
                          {"Qwen3-1.7B", 2048, 6144, 2048, 1024, 28, 151936}};
    for (const auto& s : all) {
        if (!only.empty() && std::string(s.name).find(only) == std::string::npos &&
            std::string(s.name).find(only == "0.6b" ? "0.6B" : "1.7B") == std::string::npos)
            continue;
        const long rssBefore = residentKiB();
        Weights w = makeWeights(s);
        const double mb = w.bytes / 1e6;
        std::printf("\n%s shapes, 4-bit group 64: %.1f MB read per decoded token; resident +%.1f MB\n", s.name, mb,
                    (residentKiB() - rssBefore) / 1024.0 * 1.048576);
        double best = 0;
        int bestThreads = 1;
        std::vector<int> counts = {1, 2, 4};
        if (cores > 4) counts.push_back(cores);
        for (int t : counts) {
            ThreadPool pool(t);
            const double tps = decodeTokensPerSecond(w, pool, minSeconds);
            // The bound uses the bandwidth one thread or all threads reach.
            const double bound = (t == 1 ? bw1 : bwAll) * 1e9 / w.bytes;
            std::printf("  decode %d thread%s: %7.1f tok/s = %5.1f GB/s; bound %6.1f tok/s; %3.0f %% of bound\n", t,
                        t == 1 ? " " : "s", tps, tps * w.bytes / 1e9, bound, 100 * tps / bound);
            if (tps > best) best = tps, bestThreads = t;
        }
        ThreadPool pool(0);
        for (int64_t tokens : {16, 512}) {
            double prefill = 0;
            for (int rep = 0; rep < 3; ++rep) prefill = std::max(prefill, prefillTokensPerSecond(w, pool, tokens));
            std::printf("  prefill %lld tokens in steps of %lld, %d threads: %.0f tok/s = %.1fx best decode (%d threads)\n",
                        static_cast<long long>(tokens), static_cast<long long>(kPrefillStep), pool.size(), prefill,
                        prefill / best, bestThreads);
        }
        const double unloaded = decodeTokensPerSecond(w, pool, minSeconds);
        double loaded;
        {
            Busy busy(cores);
            loaded = decodeTokensPerSecond(w, pool, minSeconds);
        }
        std::printf("  decode %d threads with %d busy threads beside: %.1f tok/s = %.0f %% of unloaded (%.1f)\n",
                    pool.size(), cores, loaded, 100 * loaded / unloaded, unloaded);
    }
    return 0;
}
