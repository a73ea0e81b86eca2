#pragma once
// Finds the texts the engine can put into a UI reply by reading its source:
// a small C++ lexer and a few rules about where a reply text can come from.
//
// A text is a reply text when it is a string literal
//   - among the arguments of a reply function: the UI reply forms, the runner
//     finishers, and every function that hands one of its parameters on to
//     one (found, so a new helper needs no list);
//   - the text of a "%s OK ...", "%s ERR ..." or "%s WIP ..." reply format;
//   - held by a name such a call is given: its initializer, or what is
//     formatted, assigned or appended into it in the same file; a member
//     (`texts.failed`) is looked up as a designated initializer in any file;
//   - returned by a function whose result such a call is given;
//   - any other literal that is not plain ASCII, unless it goes to the console
//     (the system's own texts are Chinese: none of them escapes the scan).
// Formats have their conversions written as "{}" and "%%" as "%".

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace reply_scan {

struct Token {
    enum Kind { Identifier, Literal, Punct } kind;
    std::string text;  // a literal: its value, escapes decoded
    int line;
};

struct FoundText {
    std::string file;
    int line;
    std::string text;
};

// The reply forms and runner finishers, with the place of their text argument.
inline const std::map<std::string, std::set<std::size_t>, std::less<>> kSeedReplyFunctions = {
    {"reportUiError", {1}},
    {"reportUiOk", {1}},
    {"abortRunner", {2}},
    {"presetRunner", {2}},
    {"setRunnerProgress", {1}}};
// Reply forms that take a printf format, with the place of the format.
inline const std::map<std::string, std::size_t, std::less<>> kFormatReplyFunctions = {{"formatRunnerProgress", 1}};
inline const std::set<std::string, std::less<>> kConsoleFunctions = {"printf",    "fprintf", "puts",  "fputs",
                                                                     "logRunner", "perror",  "fwrite"};
// Lines of the engine's help listing, kept in the command tables.
inline const std::set<std::string, std::less<>> kListingFunctions = {"helpLine"};
inline const std::set<std::string, std::less<>> kNotFunctions = {
    "if", "for", "while", "switch", "catch", "return", "sizeof", "defined", "static_assert", "alignof", "decltype"};
inline const std::set<std::string, std::less<>> kAccessors = {"c_str", "view", "data", "get", "value"};
// The engine's own help and the property pages are listings, each one OK
// reply; the version is any text; radctl's command guide only quotes the
// beginnings of refusals that have rows of their own.
inline const std::set<std::string, std::less<>> kSkippedFiles = {"ProxyHelp.cpp", "PropertyPages.cpp",
                                                                 "app_version.cpp", "CommandGuide.cpp"};

inline char decodeEscape(std::string_view text, std::size_t& i) {
    char c = text[i];
    switch (c) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case '0':
            return '\0';
        default:
            return c;
    }
}

inline std::vector<Token> lex(std::string_view src) {
    std::vector<Token> tokens;
    int line = 1;
    std::size_t i = 0;
    bool lineStart = true;
    while (i < src.size()) {
        char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {  // a directive, continued lines included
            while (i < src.size() && !(src[i] == '\n' && src[i - 1] != '\\')) ++i;
            continue;
        }
        lineStart = false;
        if (src.substr(i, 2) == "//") {
            while (i < src.size() && src[i] != '\n') ++i;
            continue;
        }
        if (src.substr(i, 2) == "/*") {
            std::size_t end = src.find("*/", i + 2);
            end = end == std::string_view::npos ? src.size() : end + 2;
            line += static_cast<int>(
                std::count(src.begin() + static_cast<long>(i), src.begin() + static_cast<long>(end), '\n'));
            i = end;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string value;
            ++i;
            while (i < src.size() && src[i] != c) {
                if (src[i] == '\\' && i + 1 < src.size()) {
                    ++i;
                    value += decodeEscape(src, i);
                } else {
                    value += src[i];
                }
                ++i;
            }
            ++i;
            if (c == '\'') {
                tokens.push_back({Token::Punct, "'c'", line});
            } else if (!tokens.empty() && tokens.back().kind == Token::Literal) {
                tokens.back().text += value;  // adjacent literals are one
            } else {
                tokens.push_back({Token::Literal, value, line});
            }
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t start = i;
            while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '_')) ++i;
            tokens.push_back({Token::Identifier, std::string(src.substr(start, i - start)), line});
            continue;
        }
        if (src.substr(i, 2) == "->" || src.substr(i, 2) == "::") {
            tokens.push_back({Token::Punct, std::string(src.substr(i, 2)), line});
            i += 2;
            continue;
        }
        tokens.push_back({Token::Punct, std::string(1, c), line});
        ++i;
    }
    return tokens;
}

// "%-5.2f" and the like become "{}", "%%" becomes "%".
inline std::string formatAsPattern(std::string_view format) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < format.size() &&
               std::string_view("-+ #0123456789.*hlLzjt").find(format[j]) != std::string_view::npos)
            ++j;
        out += "{}";
        i = j;
    }
    return out;
}

struct SourceFile {
    std::string path;
    std::vector<Token> tokens;
};

struct Function {
    std::size_t file;
    std::size_t bodyBegin, bodyEnd;  // token indices inside the braces
    std::vector<std::string> params;
};

class Scanner {
public:
    void add(std::string path, std::string_view source) { files_.push_back({std::move(path), lex(source)}); }

    std::vector<FoundText> scan() {
        findFunctions();
        replyFunctions_ = kSeedReplyFunctions;
        // A helper that hands a parameter on makes its own callers reply sources.
        for (bool grew = true; grew;) {
            std::size_t before = textArgumentCount();
            for (std::size_t f = 0; f < files_.size(); ++f) walkCalls(f, false);
            grew = textArgumentCount() != before;
        }
        for (std::size_t f = 0; f < files_.size(); ++f) walkCalls(f, true);
        for (std::size_t f = 0; f < files_.size(); ++f) resolveNames(f);
        resolveReturns();
        for (std::size_t f = 0; f < files_.size(); ++f) collectNonAscii(f);
        return found_;
    }

private:
    const std::vector<Token>& tokens(std::size_t f) const { return files_[f].tokens; }

    std::size_t textArgumentCount() const {
        std::size_t n = 0;
        for (const auto& [name, places] : replyFunctions_) n += places.size();
        return n;
    }

    // A literal compared with something chooses, it is not said.
    bool isCompared(std::size_t f, std::size_t k) const {
        auto op = [&](std::size_t a) { return (is(f, a, "=") || is(f, a, "!")) && is(f, a + 1, "="); };
        return (k >= 2 && op(k - 2)) || op(k + 1);
    }

    bool is(std::size_t f, std::size_t i, std::string_view text) const {
        return i < tokens(f).size() && tokens(f)[i].kind != Token::Literal && tokens(f)[i].text == text;
    }

    // The index of the bracket that closes the one at `open`.
    std::size_t closing(std::size_t f, std::size_t open) const {
        const std::string& o = tokens(f)[open].text;
        const std::string c = o == "(" ? ")" : o == "{" ? "}" : "]";
        int depth = 0;
        for (std::size_t i = open; i < tokens(f).size(); ++i) {
            if (tokens(f)[i].kind == Token::Literal) continue;
            if (tokens(f)[i].text == o) ++depth;
            if (tokens(f)[i].text == c && --depth == 0) return i;
        }
        return tokens(f).size();
    }

    // Argument ranges [begin, end) of the call whose '(' is at `open`.
    std::vector<std::pair<std::size_t, std::size_t>> arguments(std::size_t f, std::size_t open) const {
        std::vector<std::pair<std::size_t, std::size_t>> args;
        std::size_t close = closing(f, open);
        std::size_t begin = open + 1;
        int depth = 0;
        for (std::size_t i = open + 1; i < close; ++i) {
            const Token& t = tokens(f)[i];
            if (t.kind == Token::Literal) continue;
            if (t.text == "(" || t.text == "{" || t.text == "[") ++depth;
            if (t.text == ")" || t.text == "}" || t.text == "]") --depth;
            if (t.text == "<" && i > 0 && tokens(f)[i - 1].kind == Token::Identifier) continue;
            if (t.text == "," && depth == 0) {
                args.emplace_back(begin, i);
                begin = i + 1;
            }
        }
        if (begin < close) args.emplace_back(begin, close);
        return args;
    }

    void findFunctions() {
        for (std::size_t f = 0; f < files_.size(); ++f) {
            const std::vector<Token>& t = tokens(f);
            for (std::size_t i = 0; i + 1 < t.size(); ++i) {
                if (t[i].kind != Token::Identifier || !is(f, i + 1, "(") || kNotFunctions.count(t[i].text)) continue;
                std::size_t close = closing(f, i + 1);
                std::size_t body = close + 1;
                while (body < t.size() && (is(f, body, "const") || is(f, body, "noexcept") || is(f, body, "override")))
                    ++body;
                if (!is(f, body, "{")) continue;
                Function fn{f, body + 1, closing(f, body), {}};
                for (auto [b, e] : arguments(f, i + 1)) {
                    for (std::size_t k = e; k > b; --k) {
                        if (t[k - 1].kind == Token::Identifier && !is(f, k, "(") && !is(f, k, "::")) {
                            if (k == e || is(f, k, "=") || is(f, k, "[")) fn.params.push_back(t[k - 1].text);
                            break;
                        }
                    }
                }
                functions_.emplace(t[i].text, fn);
            }
        }
    }

    const Function* enclosing(std::size_t f, std::size_t i) const {
        const Function* best = nullptr;
        for (const auto& [name, fn] : functions_) {
            if (fn.file == f && fn.bodyBegin <= i && i < fn.bodyEnd &&
                (best == nullptr || fn.bodyBegin > best->bodyBegin))
                best = &fn;
        }
        return best;
    }

    std::string functionName(const Function* fn) const {
        for (const auto& [name, candidate] : functions_)
            if (&candidate == fn) return name;
        return {};
    }

    void record(std::size_t f, const Token& literal, bool isFormat) {
        std::string text = isFormat ? formatAsPattern(literal.text) : literal.text;
        found_.push_back({files_[f].path, literal.line, text});
        taken_.insert({f, literal.line, literal.text});
    }

    // One argument of a reply call: its literals are reply texts; a name in
    // it is resolved later; a parameter makes the enclosing function a
    // reply function; a call in it has its return values resolved later.
    void takeArgument(std::size_t f, std::size_t b, std::size_t e, std::size_t at, bool collect) {
        const std::vector<Token>& t = tokens(f);
        std::string name;
        bool member = false;
        for (std::size_t k = b; k < e; ++k) {
            if (t[k].kind == Token::Literal) {
                if (collect && !isCompared(f, k)) record(f, t[k], false);
            } else if (t[k].kind == Token::Identifier) {
                if (is(f, k + 1, "(")) {
                    if (!kAccessors.count(t[k].text) && collect) returnedBy_.insert(t[k].text);
                } else if (!is(f, k + 1, "::")) {
                    name = t[k].text;
                    member = k > b && (is(f, k - 1, ".") || is(f, k - 1, "->"));
                }
            }
        }
        if (name.empty() || name == "session") return;
        const Function* fn = enclosing(f, at);
        auto param = fn != nullptr ? std::find(fn->params.begin(), fn->params.end(), name)
                                   : std::vector<std::string>::iterator{};
        if (fn != nullptr && !member && param != fn->params.end()) {
            std::string fnName = functionName(fn);
            if (!kSeedReplyFunctions.count(fnName))
                replyFunctions_[fnName].insert(static_cast<std::size_t>(param - fn->params.begin()));
            return;
        }
        if (collect) (member ? memberNames_ : names_[f]).insert(name);
    }

    static bool isReplyFormat(std::string_view text, std::string_view& rest) {
        for (std::string_view head : {"%s OK", "%s ERR", "%s WIP", "%s NAK"}) {
            if (text.substr(0, head.size()) != head) continue;
            rest = text.substr(head.size());
            if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            return rest.empty() || text[head.size()] == ' ';
        }
        return false;
    }

    void walkCalls(std::size_t f, bool collect) {
        const std::vector<Token>& t = tokens(f);
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i].kind != Token::Identifier || !is(f, i + 1, "(")) continue;
            auto args = arguments(f, i + 1);
            auto formatter = kFormatReplyFunctions.find(t[i].text);
            if (formatter != kFormatReplyFunctions.end() && formatter->second < args.size() && !isDefinition(f, i)) {
                if (collect) {
                    for (std::size_t k = args[formatter->second].first; k < args[formatter->second].second; ++k)
                        if (t[k].kind == Token::Literal) record(f, t[k], true);
                }
                continue;
            }
            auto reply = replyFunctions_.find(t[i].text);
            if (reply != replyFunctions_.end() && !isDefinition(f, i)) {
                std::set<std::size_t> places = reply->second;
                for (std::size_t a : places)
                    if (a < args.size()) takeArgument(f, args[a].first, args[a].second, i, collect);
                continue;
            }
            if (t[i].text != "format" || args.empty() || args[0].second - args[0].first != 1) continue;
            const Token& first = t[args[0].first];
            std::string_view rest;
            if (first.kind != Token::Literal || !isReplyFormat(first.text, rest)) continue;
            if (collect) {
                found_.push_back({files_[f].path, first.line, formatAsPattern(rest)});
                taken_.insert({f, first.line, first.text});
            }
            for (std::size_t a = 1; a < args.size(); ++a) takeArgument(f, args[a].first, args[a].second, i, collect);
        }
    }

    bool isDefinition(std::size_t f, std::size_t i) const {
        for (const auto& [name, fn] : functions_)
            if (fn.file == f && name == tokens(f)[i].text && fn.bodyBegin > i && fn.bodyBegin < closing(f, i + 1) + 4)
                return true;
        return false;
    }

    // Literals up to the end of an initializer: ';' or ',' at its own depth.
    void takeInitializer(std::size_t f, std::size_t from) {
        const std::vector<Token>& t = tokens(f);
        int depth = 0;
        for (std::size_t k = from; k < t.size(); ++k) {
            if (t[k].kind == Token::Literal) {
                record(f, t[k], false);
                continue;
            }
            if (t[k].kind == Token::Identifier && is(f, k + 1, "(") && !kAccessors.count(t[k].text))
                returnedBy_.insert(t[k].text);
            const std::string& p = t[k].text;
            if (p == "(" || p == "{" || p == "[") ++depth;
            if (p == ")" || p == "}" || p == "]") {
                if (--depth < 0) return;
            }
            if (depth == 0 && (p == ";" || p == ",")) return;
        }
    }

    void resolveNames(std::size_t f) {
        const std::vector<Token>& t = tokens(f);
        for (std::size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i].kind != Token::Identifier) continue;
            bool designated = i > 0 && is(f, i - 1, ".") && is(f, i + 1, "=");
            bool local = names_[f].count(t[i].text) != 0;
            if (designated && memberNames_.count(t[i].text)) {
                takeInitializer(f, i + 2);
            } else if (local && is(f, i + 1, "=") && !is(f, i + 2, "=")) {
                takeInitializer(f, i + 2);
            } else if (local && is(f, i + 1, "(") && i > 0 && t[i - 1].kind == Token::Identifier) {
                takeInitializer(f, i + 2);  // a constructor argument
            } else if (local && is(f, i + 1, ".") && i + 3 < t.size() && is(f, i + 3, "(")) {
                const std::string& method = t[i + 2].text;
                if (method != "format" && method != "appendFormat" && method != "assign" && method != "append")
                    continue;
                bool isFormat = method == "format" || method == "appendFormat";
                auto args = arguments(f, i + 3);
                // What a format fills in is a part of the text, not a text.
                for (std::size_t a = 0; a < (isFormat ? std::min<std::size_t>(args.size(), 1) : args.size()); ++a) {
                    for (std::size_t k = args[a].first; k < args[a].second; ++k)
                        if (t[k].kind == Token::Literal) record(f, t[k], isFormat);
                }
            }
        }
    }

    void resolveReturns() {
        for (const auto& [name, fn] : functions_) {
            if (!returnedBy_.count(name) || skipped(fn.file)) continue;
            for (std::size_t k = fn.bodyBegin; k < fn.bodyEnd; ++k)
                if (is(fn.file, k, "return")) takeInitializer(fn.file, k + 1);
        }
    }

    void collectNonAscii(std::size_t f) {
        if (skipped(f)) return;
        const std::vector<Token>& t = tokens(f);
        std::vector<std::pair<std::size_t, std::size_t>> console;
        for (std::size_t i = 0; i + 1 < t.size(); ++i)
            if (t[i].kind == Token::Identifier &&
                (kConsoleFunctions.count(t[i].text) || kListingFunctions.count(t[i].text)) && is(f, i + 1, "("))
                console.emplace_back(i + 1, closing(f, i + 1));
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].kind != Token::Literal || taken_.count({f, t[i].line, t[i].text})) continue;
            bool ascii = std::all_of(t[i].text.begin(), t[i].text.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            bool toConsole =
                std::any_of(console.begin(), console.end(), [&](auto r) { return r.first < i && i < r.second; });
            if (!ascii && !toConsole)
                record(f, t[i], t[i].text.find('%') != std::string::npos && isFormatArgument(f, i));
        }
    }

    bool skipped(std::size_t f) const {
        return kSkippedFiles.count(std::filesystem::path(files_[f].path).filename().string()) != 0;
    }

    bool isFormatArgument(std::size_t f, std::size_t i) const {
        return i >= 2 && is(f, i - 1, "(") && tokens(f)[i - 2].kind == Token::Identifier &&
               (tokens(f)[i - 2].text == "format" || tokens(f)[i - 2].text == "appendFormat" ||
                tokens(f)[i - 2].text == "snprintf");
    }

    std::vector<SourceFile> files_;
    std::multimap<std::string, Function> functions_;
    std::map<std::string, std::set<std::size_t>, std::less<>> replyFunctions_;
    std::map<std::size_t, std::set<std::string>> names_;
    std::set<std::string> memberNames_;
    std::set<std::string> returnedBy_;
    std::set<std::tuple<std::size_t, int, std::string>> taken_;
    std::vector<FoundText> found_;
};

// Every reply text of the .cpp and .h files under `root`, in file order.
inline std::vector<FoundText> scanReplyTexts(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    Scanner scanner;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        scanner.add((root.filename() / std::filesystem::relative(path, root)).string(), source);
    }
    return scanner.scan();
}

}  // namespace reply_scan
