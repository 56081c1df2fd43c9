/*
 * Extracts the numbers and capitalised names from a rewrite and from its source, then reports what
 * the rewrite added or swapped. The number side turns each word into values, in text order,
 * through digit runs, table lookups or compound splitting; numberSet then adds the sums and
 * products that neighbouring values form. check compares the output's set with the set of the
 * sentence plus its context, one way only, so a number the rewrite leaves out is not reported. The
 * name test works apart from that on the same texts, and both findings end in one hard violation.
 */
#include "kit/simplification/NumberGuard.h"

#include "kit/core/Unicode.h"
#include "kit/simplification/FidelityGuard.h"
#include "kit/simplification/TextUtilities.h"

#include <algorithm>

namespace orvella {

namespace {

using WordValues = std::unordered_map<std::string, std::int64_t>;

// A language without a table gives null, and then only numbers written with digits are found. The
// pointer leads into the static table, so it stays valid for the whole run.
const WordValues* wordsOf(std::string_view language) {
    const auto& table = NumberGuard::numberWords();
    const auto entry = table.find(std::string(language));
    return entry == table.end() ? nullptr : &entry->second;
}

// Accepts a null table so that callers need no separate branch for a language without number
// words.
std::optional<std::int64_t> valueOf(const WordValues* table, const std::string& word) {
    if (!table) return std::nullopt;
    const auto hit = table->find(word);
    if (hit == table->end()) return std::nullopt;
    return hit->second;
}

// Splits at every occurrence of `separator`, dropping empty parts.
std::vector<std::string> splitAt(const std::string& text, std::string_view separator) {
    // The separator must not be empty, or start would never advance. Leading, trailing and doubled
    // separators leave no trace: "a--b" gives "a" and "b".
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        const auto part = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (!part.empty()) parts.push_back(part);
        if (at == std::string::npos) return parts;
        start = at + separator.size();
    }
}

// Hyphenated compounds, longest known run of parts first: "quatre-vingt-dix-sept" gives 90, 7.
void appendHyphenated(std::vector<std::int64_t>& out, const std::string& word, const WordValues* table) {
    const auto parts = splitAt(word, "-");
    std::size_t i = 0;
    while (i < parts.size()) {
        // A part that begins no known run is stepped over on its own, so "twenty-something" still
        // gives 20.
        std::size_t next = i + 1;
        // Shrinks the run from the right until the table knows it. Taking the shortest run first
        // would read "quatre-vingt-dix-sept" as 4, 20, 10, 7 instead of 90, 7.
        for (std::size_t j = parts.size(); j > i; --j) {
            std::vector<std::string> run(parts.begin() + static_cast<std::ptrdiff_t>(i),
                                         parts.begin() + static_cast<std::ptrdiff_t>(j));
            if (auto value = valueOf(table, unicode::join(run, "-"))) {
                out.push_back(*value);
                next = j;
                break;
            }
        }
        i = next;
    }
}

// German "einundzwanzig" gives 1, 20.
void appendUndCompound(std::vector<std::int64_t>& out, const std::string& word, const WordValues* table) {
    // Values are collected here first, so a word that fails halfway adds nothing to the output
    // list.
    std::vector<std::int64_t> values;
    for (const auto& part : splitAt(word, "und")) {
        // "ein" has no entry in the German table, so it is given its value here; otherwise
        // "einundzwanzig" would be rejected at its first part.
        auto value = part == "ein" ? std::optional<std::int64_t>(1) : valueOf(table, part);
        // One unknown part rejects the whole word. This keeps ordinary words that merely contain
        // "und" from counting: "stunden" splits into "st" and "en" and gives nothing.
        if (!value) return;
        values.push_back(*value);
    }
    // A single part is not a compound, so "zweiund" adds nothing.
    if (values.size() >= 2) out.insert(out.end(), values.begin(), values.end());
}

// True for 20, 30 and so on up to 90, the values that can take a smaller number beside them. 10 is
// excluded.
bool isTens(std::int64_t v) { return v >= 20 && v <= 90 && v % 10 == 0; }
bool inTensRange(std::int64_t v) { return v >= 20 && v <= 90; }

// The first argument is tested with FidelityGuard's token match, not plain equality. An empty list
// matches nothing.
bool matchesAny(const std::string& word, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& other) { return FidelityGuard::tokensMatch(word, other); });
}

}  // namespace

const NumberGuard::NumberWordTable& NumberGuard::numberWords() {
    // Keys are compared with tokens from TextUtilities::words, so they must be lower-case and NFC.
    // Spellings with and without accents need separate entries, as "dieciséis" and "dieciseis"
    // have. The words for one are absent in all four languages, so "one" or "un" gives no value.
    // French keys with hyphens are needed by the longest-run search in appendHyphenated.
    static const NumberWordTable table{
        {"en", {{"two", 2}, {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}, {"seven", 7}, {"eight", 8},
                {"nine", 9}, {"ten", 10}, {"eleven", 11}, {"twelve", 12}, {"thirteen", 13}, {"fourteen", 14},
                {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
                {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50}, {"sixty", 60}, {"seventy", 70},
                {"eighty", 80}, {"ninety", 90}, {"hundred", 100}, {"thousand", 1000}, {"million", 1000000}}},
        {"fr", {{"deux", 2}, {"trois", 3}, {"quatre", 4}, {"cinq", 5}, {"six", 6}, {"sept", 7}, {"huit", 8},
                {"neuf", 9}, {"dix", 10}, {"onze", 11}, {"douze", 12}, {"treize", 13}, {"quatorze", 14},
                {"quinze", 15}, {"seize", 16}, {"vingt", 20}, {"trente", 30}, {"quarante", 40},
                {"cinquante", 50}, {"soixante", 60}, {"soixante-dix", 70}, {"quatre-vingt", 80},
                {"quatre-vingts", 80}, {"quatre-vingt-dix", 90}, {"cent", 100}, {"cents", 100}, {"mille", 1000},
                {"million", 1000000}, {"millions", 1000000}}},
        {"de", {{"zwei", 2}, {"drei", 3}, {"vier", 4}, {"fünf", 5}, {"sechs", 6}, {"sieben", 7}, {"acht", 8},
                {"neun", 9}, {"zehn", 10}, {"elf", 11}, {"zwölf", 12}, {"dreizehn", 13}, {"vierzehn", 14},
                {"fünfzehn", 15}, {"sechzehn", 16}, {"siebzehn", 17}, {"achtzehn", 18}, {"neunzehn", 19},
                {"zwanzig", 20}, {"dreißig", 30}, {"dreissig", 30}, {"vierzig", 40}, {"fünfzig", 50},
                {"sechzig", 60}, {"siebzig", 70}, {"achtzig", 80}, {"neunzig", 90}, {"hundert", 100},
                {"tausend", 1000}, {"million", 1000000}, {"millionen", 1000000}}},
        {"es", {{"dos", 2}, {"tres", 3}, {"cuatro", 4}, {"cinco", 5}, {"seis", 6}, {"siete", 7}, {"ocho", 8},
                {"nueve", 9}, {"diez", 10}, {"once", 11}, {"doce", 12}, {"trece", 13}, {"catorce", 14},
                {"quince", 15}, {"dieciséis", 16}, {"dieciseis", 16}, {"diecisiete", 17}, {"dieciocho", 18},
                {"diecinueve", 19}, {"veinte", 20}, {"veintiuno", 21}, {"veintidós", 22}, {"veintidos", 22},
                {"veintitrés", 23}, {"veintitres", 23}, {"veinticuatro", 24}, {"veinticinco", 25},
                {"veintiséis", 26}, {"veintiseis", 26}, {"veintisiete", 27}, {"veintiocho", 28},
                {"veintinueve", 29}, {"treinta", 30}, {"cuarenta", 40}, {"cincuenta", 50}, {"sesenta", 60},
                {"setenta", 70}, {"ochenta", 80}, {"noventa", 90}, {"cien", 100}, {"ciento", 100},
                {"mil", 1000}, {"millón", 1000000}, {"millones", 1000000}}},
    };
    return table;
}

const std::unordered_set<std::string>& NumberGuard::joinerWords() {
    static const std::unordered_set<std::string> set{"et", "and", "y", "und"};
    return set;
}

const std::set<std::int64_t>& NumberGuard::multipliers() {
    // numberSet multiplies a value by one of these when it directly follows in the value list.
    static const std::set<std::int64_t> set{100, 1000, 1000000};
    return set;
}

const std::unordered_set<std::string>& NumberGuard::firstPersonForms() {
    static const std::unordered_set<std::string> set{"i", "i'm", "i've", "i'll", "i'd"};
    return set;
}

std::vector<std::int64_t> NumberGuard::digitRuns(std::string_view word) {
    std::vector<std::int64_t> out;
    std::vector<std::string> run;
    auto flush = [&] {
        // 13 or more characters could overflow; other numeric characters (², ½, ٣) do not parse.
        const bool parses = !run.empty() && run.size() < 13 &&
                            std::all_of(run.begin(), run.end(), [](const std::string& c) {
                                return c.size() == 1 && c[0] >= '0' && c[0] <= '9';
                            });
        if (parses) {
            std::int64_t value = 0;
            for (const auto& c : run) value = value * 10 + (c[0] - '0');
            out.push_back(value);
        }
        // Clearing also after a rejected run keeps its characters out of the next one.
        run.clear();
    };
    for (auto& c : unicode::characters(word)) {
        if (unicode::isNumeric(unicode::firstScalar(c)))
            run.push_back(std::move(c));
        else
            flush();
    }
    // A run that reaches the end of the word has no following character to close it; without this
    // call "10:30" would give 10 but lose 30.
    flush();
    return out;
}

std::vector<std::int64_t> NumberGuard::numberValues(std::string_view text, std::string_view language) {
    const auto* table = wordsOf(language);
    std::vector<std::int64_t> out;
    for (const auto& word : TextUtilities::words(text)) {
        if (joinerWords().count(word)) continue;
        // Digits take precedence over words: once a word holds a numeric character, only its digit
        // runs count and its letters are ignored.
        if (TextUtilities::containsNumeric(word)) {
            const auto runs = digitRuns(word);
            out.insert(out.end(), runs.begin(), runs.end());
        } else if (auto value = valueOf(table, word)) {
            out.push_back(*value);
        } else if (word.find('-') != std::string::npos) {
            // Reached only when the table does not know the whole word. "soixante-dix" is
            // therefore 70 at once, while "twenty-five" is split into 20 and 5, which numberSet
            // joins to 25.
            appendHyphenated(out, word, table);
        } else if (language == "de" && word.find("und") != std::string::npos) {
            appendUndCompound(out, word, table);
        }
    }
    return out;
}

std::set<std::int64_t> NumberGuard::numberSet(std::string_view text, std::string_view language) {
    // The list is kept beside the set because the pairs below depend on text order, which a set
    // loses. The single values stay in the set next to the compounds.
    const auto values = numberValues(text, language);
    std::set<std::int64_t> set(values.begin(), values.end());
    // Neighbours are neighbours in the value list; words without a value leave no gap between
    // them. Writing k + 1 on the left avoids an unsigned wrap when the list is empty.
    for (std::size_t k = 0; k + 1 < values.size(); ++k) {
        const auto a = values[k], b = values[k + 1];
        // Tens first, as in 20, 5 for 25. The limit of 19 rather than 9 serves French:
        // "soixante-quinze" gives 60, 15 and so 75.
        if (isTens(a) && !inTensRange(b) && b >= 1 && b <= 19) set.insert(a + b);
        // Units first, the German order: 1, 20 gives 21.
        if (!inTensRange(a) && a >= 1 && a <= 9 && isTens(b)) set.insert(a + b);
        // Only pairs are combined, never longer chains: "two hundred thousand" adds 200 and 100000
        // to 2, 100 and 1000. The bound of 999 keeps the product below one billion.
        if (multipliers().count(b) && a >= 1 && a <= 999) set.insert(a * b);
    }
    return set;
}

std::vector<std::string> NumberGuard::properNames(std::string_view text) {
    std::vector<std::string> names;
    for (const auto& sentence : TextUtilities::sentences(text)) {
        bool first = true;
        for (const auto& piece : unicode::splitOnWhiteSpace(sentence)) {
            auto word = TextUtilities::trimPunctuationAndSymbols(piece);
            // A piece of bare punctuation must not use up the sentence's first place, so this test
            // comes before the one below.
            if (word.empty()) continue;
            // The first word is capitalised whatever it is, so its capital says nothing about a
            // name.
            if (first) {
                first = false;
                continue;
            }
            if (unicode::characterCount(word) > 2 && unicode::isUppercase(unicode::firstScalar(word)) &&
                !TextUtilities::containsNumeric(word) && !firstPersonForms().count(unicode::lowercased(word)))
                names.push_back(std::move(word));
        }
    }
    return names;
}

std::optional<std::string> NumberGuard::replacedName(std::string_view output, std::string_view sentence,
                                                     const std::vector<std::string>& context) const {
    // German capitalises its common nouns, so a capital inside a sentence does not mark a name
    // there.
    if (language == "de") return std::nullopt;
    const auto sourceNames = properNames(sentence);
    const auto outputNames = properNames(output);
    // A replacement needs a name on both sides; a rewrite that has no names left is not reported.
    if (sourceNames.empty() || outputNames.empty()) return std::nullopt;

    // Uses every word, not just the names found, so a name that opened the sentence or appeared in
    // the context still counts as known.
    auto known = TextUtilities::words(sentence);
    for (const auto& earlier : context) {
        auto words = TextUtilities::words(earlier);
        known.insert(known.end(), words.begin(), words.end());
    }
    const bool anyForeign = std::any_of(outputNames.begin(), outputNames.end(), [&](const std::string& name) {
        return !matchesAny(unicode::lowercased(name), known);
    });
    // If every name in the output was known already, a missing one was dropped rather than
    // swapped.
    if (!anyForeign) return std::nullopt;

    const auto outputWords = TextUtilities::words(output);
    // Returns the first missing name in text order. With "Yesterday Anna called" turned into
    // "Yesterday Maria called", Maria is unknown and Anna is returned, provided the token match
    // pairs neither with another word.
    for (const auto& name : sourceNames)
        if (!matchesAny(unicode::lowercased(name), outputWords)) return name;
    return std::nullopt;
}

std::optional<Violation> NumberGuard::check(std::string_view output, std::string_view sentence,
                                            const std::vector<std::string>& context) const {
    // Context counts as a source too, so a number said in an earlier sentence may appear in the
    // rewrite.
    const auto reference = std::string(sentence) + " " + unicode::join(context, " ");
    const auto given = numberSet(reference, language);
    std::vector<std::string> invented;
    // Iterating a set lists each invented value once, in ascending order.
    for (auto value : numberSet(output, language))
        if (!given.count(value)) invented.push_back(std::to_string(value));

    std::vector<std::string> messages;
    if (!invented.empty())
        messages.push_back("the rewrite changed or invented numbers (" + unicode::join(invented, ", ") + ")");
    if (auto name = replacedName(output, sentence, context))
        messages.push_back("the rewrite replaced the name '" + *name + "'");
    if (messages.empty()) return std::nullopt;
    return Violation{"numbers_changed", Violation::Severity::hard,
                     unicode::join(messages, "; ") + " \u2014 keep names and numbers exactly as in the sentence"};
}

}  // namespace orvella
