/*
 * Turns configuration text into a RawConfig of global entries and stanzas. A Parser lives for one
 * reading: parse_file loads a file, parse_text joins continued lines, and parse_line hands each
 * logical line to keyword_line or stanza_header. An include line calls parse_file again in the
 * middle of the parse, so included files add to the same RawConfig and the same error list.
 * Parsing goes on after an error, so one reading can report several. What was read stays in the
 * output even then, so a caller has to look at the returned count.
 */
#include "config/ConfigReader.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr long MAX_FILE_SIZE = 16L * 1024 * 1024;

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '+' ||
           c == '@';
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

string trimmed(const char* begin, const char* end) {
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
    return string(begin, static_cast<int>(end - begin));
}

// Drops a "#" comment that is not inside double quotes.
string without_comment(const std::string& line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        // A quote toggles the state, so in A = "x#y" # z the cut comes at the second #. The state
        // starts afresh with each logical line, after continuations are joined.
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == '#' && !quoted) return string(line.data(), static_cast<int>(i));
    }
    return string(line.data(), static_cast<int>(line.size()));
}

bool read_whole_file(const char* path, std::string& text, string& why) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        why = std::strerror(errno);
        return false;
    }
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        text.append(buffer, n);
        // The check follows the append, so the text grows at most one 8192-byte buffer past
        // MAX_FILE_SIZE before an endless file is given up.
        if (static_cast<long>(text.size()) > MAX_FILE_SIZE) {
            why = "file is too large";
            std::fclose(f);
            return false;
        }
    }
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) why = "read error";
    return !failed;
}

string directory_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (!slash) return string("");
    return string(path, static_cast<int>(slash - path + 1));
}

class Parser {
public:
    Parser(RawConfig& out, ConfigErrors& errors) : out(out), errors(errors) {}

    void parse_file(const char* path, int depth, const string& from_file, int from_line) {
        // Paths are compared as spelled, so a cycle that spells a file differently each time, as
        // ./a included from ./a gives ././a, is ended by the depth limit below instead.
        for (const string& open : include_chain) {
            if (open == path) {
                errors.add(from_file, from_line, "%s includes itself", path);
                return;
            }
        }
        // The first file has depth 0, so with a limit of 8 a file at depth 8 is still read and one
        // at depth 9 is refused.
        if (depth > CONFIG_MAX_INCLUDE_DEPTH) {
            errors.add(from_file, from_line, "files included more than %d deep", CONFIG_MAX_INCLUDE_DEPTH);
            return;
        }
        std::string text;
        string why;
        if (!read_whole_file(path, text, why)) {
            // from_line is 0 only for the file a reading starts with; there is no including line
            // to blame then, so the error names the file itself.
            if (from_line > 0)
                errors.add(from_file, from_line, "cannot read %s: %s", path, why.data());
            else
                errors.add(string(path), 0, "cannot read the file: %s", why.data());
            return;
        }
        // The chain holds just the files being parsed at this moment. Popping afterwards lets two
        // files include the same third one, which is no cycle.
        include_chain.push_back(string(path));
        remember_file(string(path));
        parse_text(text.c_str(), string(path), depth);
        include_chain.pop_back();
    }

    void remember_file(const string& path) {
        for (const string& known : out.files)
            if (known == path) return;
        out.files.push_back(path);
    }

    void parse_text(const char* text, const string& file, int depth) {
        // These pointers refer to elements of out.stanzas and of a substanzas vector. They stay
        // valid because a vector grows only while none of its elements is open: a new top-level
        // stanza needs an empty stack, and includes are refused inside a stanza.
        std::vector<ConfigStanza*> open;
        int line_number = 0;
        const char* p = text;
        while (*p) {
            int first_line = line_number + 1;
            std::string logical;
            // Once set, the remaining continued lines are still consumed, so the whole logical
            // line is dropped and line_number stays right.
            bool too_long = false;
            // Joins continued lines; the logical line counts from its first.
            for (;;) {
                const char* eol = std::strchr(p, '\n');
                const char* end = eol ? eol : p + std::strlen(p);
                ++line_number;
                std::string piece(p, end);
                p = eol ? eol + 1 : end;
                // The carriage return goes first, or a backslash before a CRLF line end would not
                // be seen as a continuation.
                if (!piece.empty() && piece.back() == '\r') piece.pop_back();
                const bool continued = !piece.empty() && piece.back() == '\\';
                if (continued) piece.pop_back();
                if (logical.size() + piece.size() > static_cast<size_t>(CONFIG_MAX_LINE)) too_long = true;
                if (!too_long) logical += piece;
                if (!continued || !*p) break;
                logical += ' ';
            }
            if (too_long) {
                errors.add(file, first_line, "line longer than %d characters", CONFIG_MAX_LINE);
                continue;
            }
            parse_line(without_comment(logical), file, first_line, depth, open);
        }
        for (ConfigStanza* s : open)
            errors.add(file, s->line, "%s stanza \"%s\" is not closed with \"}\"", s->type.data(), s->name.data());
    }

private:
    void parse_line(const string& line, const string& file, int number, int depth,
                    std::vector<ConfigStanza*>& open) {
        const char* b = line.data();
        const char* e = b + line.length();
        string whole = trimmed(b, e);
        if (whole.empty()) return;
        if (whole == "}") {
            if (open.empty())
                errors.add(file, number, "\"}\" without an open stanza");
            else
                open.pop_back();
            return;
        }
        const char* eq = std::strchr(whole.data(), '=');
        // The brace test makes a line ending in { a header even when it has an equals sign: "A =
        // {" gets the type A and the name =, which valid_word refuses.
        if (eq && whole[whole.length() - 1] != '{') {
            keyword_line(whole, eq, file, number, depth, open);
            return;
        }
        if (whole[whole.length() - 1] == '{') {
            stanza_header(whole, file, number, open);
            return;
        }
        errors.add(file, number, "expected \"KEYWORD = value\", \"type name {\" or \"}\"");
    }

    void keyword_line(const string& whole, const char* eq, const string& file, int number, int depth,
                      std::vector<ConfigStanza*>& open) {
        ConfigEntry entry;
        entry.keyword = trimmed(whole.data(), eq);
        entry.value = trimmed(eq + 1, whole.data() + whole.length());
        entry.file = file;
        entry.line = number;
        if (!valid_word(entry.keyword)) {
            errors.add(file, number, "\"%s\" is not a keyword name", entry.keyword.data());
            return;
        }
        std::vector<ConfigEntry>& into = open.empty() ? out.globals : open.back()->entries;
        // Outside stanzas, into is shared by the including and the included files, so a global
        // keyword repeated in another file is refused as well.
        for (const ConfigEntry& earlier : into) {
            if (stricmp(earlier.keyword.data(), entry.keyword.data()) == 0) {
                errors.add(file, number, "%s is given twice (first at %s:%d)", entry.keyword.data(),
                           earlier.file.data(), earlier.line);
                return;
            }
        }
        if (stricmp(entry.keyword.data(), CONFIG_INCLUDE_KEYWORD) == 0) {
            if (!open.empty()) {
                errors.add(file, number, "%s is allowed only outside stanzas", CONFIG_INCLUDE_KEYWORD);
                return;
            }
            include(entry, file, number, depth);
        }
        // Stored only after the include has run: the duplicate check would otherwise find this
        // entry when an included file has an include line of its own.
        into.push_back(entry);
    }

    void include(const ConfigEntry& entry, const string& file, int number, int depth) {
        std::vector<string> paths = split_config_list(entry.value);
        if (paths.empty()) errors.add(file, number, "%s needs a file name", CONFIG_INCLUDE_KEYWORD);
        for (const string& name : paths) {
            string path = name[0] == '/' ? name : directory_of(file.data()) + name;
            parse_file(path.data(), depth + 1, file, number);
        }
    }

    void stanza_header(const string& whole, const string& file, int number, std::vector<ConfigStanza*>& open) {
        string head = trimmed(whole.data(), whole.data() + whole.length() - 1);
        const char* h = head.data();
        // The first blank ends the type: "machine n1 {" gives machine and n1, while "machine a b
        // {" gives the name "a b", which valid_word refuses for its blank.
        const char* split = h;
        while (*split && !is_blank(*split)) ++split;
        string type(h, static_cast<int>(split - h));
        string name = trimmed(split, h + head.length());
        if (type.empty() || name.empty() || !valid_word(type) || !valid_word(name)) {
            errors.add(file, number, "a stanza begins with \"type name {\"");
            return;
        }
        if (open.size() >= 2) {
            errors.add(file, number, "stanzas nest only one level deep");
            return;
        }
        ConfigStanza stanza;
        stanza.type = type.to_lower();
        stanza.name = name;
        stanza.file = file;
        stanza.line = number;
        std::vector<ConfigStanza>& into = open.empty() ? out.stanzas : open.back()->substanzas;
        into.push_back(stanza);
        open.push_back(&into.back());
    }

    static bool valid_word(const string& w) {
        if (w.empty()) return false;
        if (!is_word_start(w[0]) && w[0] != '@') return false;
        for (int i = 1; i < w.length(); ++i)
            if (!is_word_char(w[i])) return false;
        return true;
    }

    RawConfig& out;
    ConfigErrors& errors;
    std::vector<string> include_chain;
};

}  // namespace

void ConfigErrors::add(const string& file, int line, const char* fmt, ...) {
    string message;
    va_list ap;
    va_start(ap, fmt);
    message.vsprintf(fmt, ap);
    va_end(ap);
    string full;
    // The formatted message goes in through %s, so a percent sign from the configuration text is
    // not taken as a format.
    full.sprintf("%s:%d: %s", file.data(), line, message.data());
    messages.push_back(full);
}

string ConfigErrors::text() const {
    string all;
    for (const string& m : messages) {
        all += m;
        all += '\n';
    }
    return all;
}

int read_config_file(const char* path, RawConfig& out, ConfigErrors& errors) {
    const int before = errors.count();
    Parser(out, errors).parse_file(path, 0, string(path), 0);
    return errors.count() - before;
}

int read_config_text(const char* text, const char* name, RawConfig& out, ConfigErrors& errors) {
    const int before = errors.count();
    // The text itself enters neither the include chain nor out.files, but its includes are
    // followed, from the directory part of name.
    Parser(out, errors).parse_text(text, string(name), 0);
    return errors.count() - before;
}

std::vector<string> split_config_list(const string& value) {
    std::vector<string> words;
    const char* p = value.data();
    // Runs of separators count as one: "a, b,,c" gives a, b and c, and a value of separators alone
    // gives an empty list.
    while (*p) {
        while (*p && (is_blank(*p) || *p == ',')) ++p;
        const char* start = p;
        while (*p && !is_blank(*p) && *p != ',') ++p;
        if (p > start) words.push_back(string(start, static_cast<int>(p - start)));
    }
    return words;
}
