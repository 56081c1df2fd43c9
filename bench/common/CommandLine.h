#pragma once
// The benchmarks' command lines: named options (a switch, or an option followed by its value) and
// at most a few positional arguments. --help prints the usage and exits 0; an unknown option, a
// missing or malformed value or one positional argument too many prints it to stderr and exits 2,
// so that a typing mistake never runs a long measurement with other settings than asked for.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::bench {

struct Option {
    std::string name;   // with its dashes: "--threads"
    std::string value;  // what follows it in the usage ("N"); empty for a switch
    std::string help;
};

class CommandLine {
public:
    // `usage`: the program's line after its name ("[--quick] [folder]"); `about`: what it measures.
    // Positional arguments beyond `maxPositional` are refused.
    CommandLine(int argc, char** argv, std::string usage, std::string about, std::vector<Option> options,
                std::size_t maxPositional = 0)
        : program_(argc > 0 ? argv[0] : "benchmark"),
          usage_(std::move(usage)),
          about_(std::move(about)),
          options_(std::move(options)) {
        bool optionsEnded = false;
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (!optionsEnded && (arg == "--help" || arg == "-h")) {
                printUsage(stdout);
                std::exit(0);
            }
            if (!optionsEnded && arg == "--") {
                optionsEnded = true;
                continue;
            }
            if (optionsEnded || arg.empty() || arg[0] != '-') {
                if (positional_.size() == maxPositional) refuse("unexpected argument '" + std::string(arg) + "'");
                positional_.emplace_back(arg);
                continue;
            }
            const Option* option = find(arg);
            if (!option) refuse("unknown option '" + std::string(arg) + "'");
            if (option->value.empty()) {
                given_[option->name] = "";
            } else {
                if (i + 1 >= argc) refuse(option->name + " needs a value (" + option->value + ")");
                given_[option->name] = argv[++i];
            }
        }
    }

    bool has(const std::string& name) const { return given_.count(name) > 0; }
    std::string text(const std::string& name, std::string fallback = "") const {
        const auto it = given_.find(name);
        return it == given_.end() ? fallback : it->second;
    }
    // The option's value as a whole number of at least `least`; refused otherwise.
    int number(const std::string& name, int fallback, int least = 1) const {
        const auto it = given_.find(name);
        return it == given_.end() ? fallback : toNumber(it->second, name, least);
    }
    const std::vector<std::string>& positional() const { return positional_; }
    // A positional argument read as a number, as number() reads an option.
    int positionalNumber(std::size_t index, int fallback, const std::string& what, int least = 1) const {
        return index < positional_.size() ? toNumber(positional_[index], what, least) : fallback;
    }

    [[noreturn]] void refuse(const std::string& why) const {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
        printUsage(stderr);
        std::exit(2);
    }

private:
    const Option* find(std::string_view name) const {
        for (const auto& o : options_)
            if (o.name == name) return &o;
        return nullptr;
    }

    int toNumber(const std::string& s, const std::string& what, int least) const {
        char* end = nullptr;
        const long v = std::strtol(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || v < least || v > 1'000'000)
            refuse(what + " must be a whole number of at least " + std::to_string(least) + ", not '" + s + "'");
        return static_cast<int>(v);
    }

    void printUsage(std::FILE* out) const {
        std::fprintf(out, "usage: %s %s\n%s\n", program_.c_str(), usage_.c_str(), about_.c_str());
        std::fprintf(out, "\noptions:\n");
        for (const auto& o : options_) {
            const std::string left = o.name + (o.value.empty() ? "" : " " + o.value);
            std::fprintf(out, "  %-22s %s\n", left.c_str(), o.help.c_str());
        }
        std::fprintf(out, "  %-22s %s\n", "--help", "this text");
    }

    std::string program_, usage_, about_;
    std::vector<Option> options_;
    std::map<std::string, std::string> given_;
    std::vector<std::string> positional_;
};

}  // namespace orvella::bench
