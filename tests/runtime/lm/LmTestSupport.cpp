/*
 * Supplies the tests with tiny model folders, reference results and damaged files, plus a
 * tokenizer simple enough to check by hand. Models and reference results come from Python scripts
 * started through a shell, and a failed script becomes an exception with its command line.
 * Generated models are shared within the program, so a test that wants to change one has to work
 * on a copy. The editing helpers read a whole file, let a callback alter its JSON and write the
 * file back.
 */
#include "LmTestSupport.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "runtime/common/CpuTarget.h"
#include "tests/support/TempDir.h"

namespace orvella::lm::testing {
namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A file that cannot be opened gives an empty string; the JSON callers then fail in parse().
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void forEachCpuTarget(const std::function<void()>& f) {
    // A destructor does the reset, so it also happens on the early return below and when f throws.
    struct Restore {
        ~Restore() { rt::cpu::setTarget(std::nullopt); }
    } restore;
    for (rt::cpu::Target t : rt::cpu::available()) {
        rt::cpu::setTarget(t);
        SCOPED_TRACE(std::string("target ") + std::string(rt::cpu::describe()));
        f();
        // A failed ASSERT inside f returns only from f, so the loop has to look for it itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Returns -1 when the shell cannot be started, otherwise the wait status from pclose. That is not
// the plain exit code, so callers compare it with 0 only.
int runCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) text.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return status;
}

// The folder is quoted but the flags are not, so the shell splits them into separate arguments. A
// path inside flags has to bring its own quotes.
void makeTinyModel(const fs::path& folder, const std::string& flags) {
    std::string out;
    const std::string cmd = std::string(ORVELLA_PYTHON3) + " " +
                            quote((fs::path(ORVELLA_LM_TOOLS_DIR) / "make_tiny_qwen3.py").string()) + " " +
                            quote(folder.string()) + " " + flags;
    if (runCommand(cmd, &out) != 0) throw std::runtime_error("model generator failed: " + cmd + "\n" + out);
}

const fs::path& sharedTinyModel(const std::string& flags) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<orvella::testing::TempDir>> folders;
    // Held while the model is generated, so a second caller with the same flags waits and then
    // gets the finished folder.
    std::lock_guard lock(mutex);
    auto& dir = folders[flags];
    if (!dir) {
        // Stored in the map only after the generator succeeded. If it throws, the entry stays
        // empty and the next call tries again.
        auto made = std::make_unique<orvella::testing::TempDir>("orvella-lm");
        makeTinyModel(made->path(), flags);
        dir = std::move(made);
    }
    return dir->path();
}

std::string referenceMissing() {
    // The check runs once per program, and its answer is kept for later calls.
    static const std::string why = [] {
        std::string out;
        if (runCommand(std::string(ORVELLA_PYTHON3) + " -c 'import torch, numpy'", &out) != 0)
            return std::string(ORVELLA_PYTHON3) + " cannot import torch and numpy (python3-torch, python3-numpy): " +
                   out;
        return std::string();
    }();
    return why;
}

std::vector<ReferenceResult> runReference(const std::vector<ReferenceJob>& jobs) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& j : jobs) {
        nlohmann::json o = {{"folder", j.folder.string()},
                            {"prompt", j.prompt},
                            {"steps", j.steps},
                            {"repetition_context", j.repetitionContext},
                            {"kv_half", j.kvHalf}};
        // Without a penalty the key is left out, not written as null.
        if (j.repetitionPenalty) o["repetition_penalty"] = *j.repetitionPenalty;
        list.push_back(o);
    }
    orvella::testing::TempDir dir("orvella-lm-ref");
    const fs::path jobsFile = dir.path() / "jobs.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script reads it.
    std::ofstream(jobsFile) << list.dump();
    const fs::path outFile = dir.path() / "out.json";
    std::string log;
    const std::string cmd = std::string(ORVELLA_PYTHON3) + " " +
                            quote((fs::path(ORVELLA_LM_TOOLS_DIR) / "qwen3_reference.py").string()) +
                            " --jobs " + quote(jobsFile.string()) + " > " + quote(outFile.string());
    if (runCommand(cmd, &log) != 0) throw std::runtime_error("reference failed: " + cmd + "\n" + log);
    const auto results = nlohmann::json::parse(readFile(outFile));
    std::vector<ReferenceResult> out;
    for (const auto& r : results) {
        ReferenceResult rr;
        rr.logits = r["logits"].get<std::vector<float>>();
        rr.greedy = r["greedy"].get<std::vector<int32_t>>();
        // A null gap is read as 0.0.
        rr.minGap = r["min_gap"].is_null() ? 0.0 : r["min_gap"].get<double>();
        out.push_back(std::move(rr));
    }
    return out;
}

// The file starts with the header's length as eight little-endian bytes, then the JSON, then the
// tensor data.
void editSafetensorsHeader(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    const std::string bytes = readFile(file);
    uint64_t n = 0;
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // higher bits.
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    auto header = nlohmann::json::parse(bytes.substr(8, n));
    edit(header);
    const std::string text = header.dump();
    std::string out(8, '\0');
    // The edited JSON may be longer or shorter, so the length is written anew.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    out += text;
    // Data offsets in the header count from the start of the data, so they stay valid when the
    // header's size changes.
    out += bytes.substr(8 + n);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

void editJson(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(readFile(file));
    edit(j);
    std::ofstream(file, std::ios::trunc) << j.dump(2);
}

std::vector<int32_t> ByteTokenizer::encode(const std::string& text, bool) const {
    std::vector<int32_t> ids;
    // unsigned char keeps the ids in 0 to 255: the two bytes of é become 195 and 169, not negative
    // numbers.
    for (unsigned char c : text) ids.push_back(c);
    return ids;
}

// Bytes are joined without any UTF-8 check, so the ids of half a character decode to an incomplete
// sequence.
std::string ByteTokenizer::decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const {
    std::string s;
    for (int32_t id : ids) {
        if (id >= 0 && id < 256)
            s += static_cast<char>(id);
        else if (id == 256 && !skipSpecialTokens)
            s += "<|im_end|>";
    }
    return s;
}

// A text of several bytes has no single id, and neither has an empty one.
std::optional<int32_t> ByteTokenizer::tokenToId(const std::string& token) const {
    if (token == "<|im_end|>") return 256;
    if (token.size() == 1) return static_cast<unsigned char>(token[0]);
    return std::nullopt;
}

std::string ByteTokenizer::renderChatTemplate(const std::vector<ChatMessage>& messages,
                                              const std::map<std::string, ContextValue>&, bool addGenerationPrompt,
                                              std::stop_token) const {
    std::string text;
    for (const auto& m : messages) text += m.role + ": " + m.content + "\n";
    return addGenerationPrompt ? text + "assistant: " : text;
}

std::vector<int32_t> ByteTokenizer::applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                      const std::map<std::string, ContextValue>& context,
                                                      std::stop_token stop) const {
    // Always asks for the generation prompt, so the ids end with those of "assistant: ".
    return encode(renderChatTemplate(messages, context, true, std::move(stop)), false);
}

}  // namespace orvella::lm::testing
