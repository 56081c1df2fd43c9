/*
 * Rewrites a sentence by word lists and length alone. simplify splits it at white space, checks
 * each word against the filler and connector sets of its language, gathers the kept words into
 * chunks and has sentenceOf finish each one. Sets and lookup keys are both in NFC, so an accented
 * letter matches however it was composed.
 */
#include "kit/simplification/DemoSimplifierBackend.h"

#include "kit/core/Unicode.h"

#include <vector>

namespace orvella {

namespace {

// Set elements cannot be changed in place, so each set is rebuilt.
DemoSimplifierBackend::WordTable normalized(DemoSimplifierBackend::WordTable table) {
    for (auto& [language, set] : table) {
        std::unordered_set<std::string> words;
        for (const auto& w : set) words.insert(unicode::nfc(w));
        set = std::move(words);
    }
    return table;
}

const std::unordered_set<std::string>& wordsOf(const DemoSimplifierBackend::WordTable& table,
                                               const std::string& language) {
    // Static, because a reference to it is returned. With an unlisted language only clause marks
    // and the word limit cut.
    static const std::unordered_set<std::string> none;
    auto it = table.find(language);
    return it == table.end() ? none : it->second;
}

bool endsWithAny(const std::string& text, std::initializer_list<std::string_view> suffixes) {
    for (auto s : suffixes)
        if (text.ends_with(s)) return true;
    return false;
}

// Trailing separators give way to a full stop: "we", "left", "early," becomes "We left early." An
// existing end mark is kept.
std::string sentenceOf(const std::vector<std::string>& chunk) {
    auto text = unicode::join(chunk, " ");
    while (endsWithAny(text, {",", ";", ":"})) text.pop_back();
    text = unicode::capitalizedFirst(text);
    if (!endsWithAny(text, {".", "!", "?", "\u2026"})) text += ".";
    return text;
}

}  // namespace

const DemoSimplifierBackend::WordTable& DemoSimplifierBackend::fillerWords() {
    static const WordTable table = normalized({
        {"fr", {"euh", "ben", "bah", "quoi", "hein", "voilà", "enfin", "donc"}},
        {"en", {"um", "uh", "like", "basically", "actually", "so", "well"}},
        {"de", {"äh", "ähm", "halt", "also", "naja", "quasi"}},
        {"es", {"eh", "pues", "bueno", "vale", "este"}},
    });
    return table;
}

const DemoSimplifierBackend::WordTable& DemoSimplifierBackend::connectorWords() {
    static const WordTable table = normalized({
        {"fr", {"et", "mais", "donc", "alors", "puis"}},
        {"en", {"and", "but", "so", "then"}},
        {"de", {"und", "aber", "dann", "denn"}},
        {"es", {"y", "pero", "entonces", "luego"}},
    });
    return table;
}

std::string DemoSimplifierBackend::simplify(const SimplificationRequest& request, std::stop_token) {
    const auto& fillers = wordsOf(fillerWords(), language);
    const auto& connectors = wordsOf(connectorWords(), language);

    std::vector<std::vector<std::string>> chunks;
    std::vector<std::string> current;
    auto close = [&] {
        chunks.push_back(std::move(current));
        current.clear();
    };

    for (const auto& piece : unicode::splitOnWhiteSpace(request.sentence)) {
        // The key serves only for lookup; the piece itself is kept with its case and punctuation.
        // A piece of punctuation alone has an empty key and is dropped.
        auto key = unicode::nfc(unicode::lowercased(unicode::trim(piece, unicode::isPunctuation)));
        if (key.empty() || fillers.contains(key)) continue;
        // The connector goes when it cuts, and stays as an ordinary word after fewer than four.
        // With a limit above four, "we took the train and it rained" gives "We took the train. It
        // rained."
        if (connectors.contains(key) && current.size() >= 4) {
            close();
            continue;
        }
        current.push_back(piece);
        bool clauseEnd = (piece.ends_with(",") || piece.ends_with(";")) && current.size() >= 4;
        if (clauseEnd || std::ssize(current) >= maxWordsPerSentence) close();
    }
    // An empty chunk would come out as a lone full stop.
    if (!current.empty()) close();

    std::vector<std::string> sentences;
    sentences.reserve(chunks.size());
    for (const auto& chunk : chunks) sentences.push_back(sentenceOf(chunk));
    return unicode::join(sentences, " ");
}

}  // namespace orvella
