// ini_settings_store.cpp - INI parsing, value encoding and atomic writes.
#include "host/ini_settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rotunda::host {

namespace {

// Only space and tab count as blank. Line feeds and carriage returns are split off by parseIni
// before trim sees a line, and any other white space stays part of a name or value.
bool isBlank(char c) { return c == ' ' || c == '\t'; }
// Takes an unsigned char because plain char may be signed: a byte such as 0xE9 would then be
// negative, pass the test below 0x20 and be taken for a control character.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Returns a view into the caller's text, not a copy, so the result is valid only as long as that
// text. A string of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The value 0 to 15 of a hex digit in either case, or -1, which decodeValue uses to reject a
// malformed \x escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes encodeIniValue's quoting. A value that is not a well-formed
// quoted string is taken as it stands.
std::string decodeValue(std::string_view v) {
    // The length test comes first so that a lone quote, which is both first and last character, is
    // not taken for a quoted string.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    out.reserve(v.size());
    // Runs from after the opening quote to before the closing one. Each malformed escape returns
    // the whole value with its quotes, so text typed by hand is never half decoded.
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        const char c = v[i];
        // For example, "a" "b" starts and ends with a quote but has more inside, so it is returned
        // unchanged, quotes included.
        if (c == '"') return std::string(v);  // an unescaped quote inside: not ours
        if (c != '\\') {
            out += c;
            continue;
        }
        // In the four characters "a\" the backslash is at index 2, and 2 + 2 reaches the size: the
        // final quote would be escaped and nothing would close the string.
        if (i + 2 >= v.size()) return std::string(v);  // a backslash escaping the closing quote
        const char e = v[++i];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                // Here i stands on the x, and both digits must lie before the closing quote. For
                // "\x41" the size is 6 and i is 2, so 5 < 6 passes and 4 * 16 + 1 = 65 gives the
                // letter A.
                if (i + 3 >= v.size()) return std::string(v);
                const int hi = hexDigit(v[i + 1]), lo = hexDigit(v[i + 2]);
                if (hi < 0 || lo < 0) return std::string(v);
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own increment then steps past the second one.
                i += 2;
                break;
            }
            default: return std::string(v);
        }
    }
    return out;
}

// The one layout for lines the store writes, such as "gain = -3". A changed entry is rebuilt
// through here, so its earlier spacing and indentation are not kept.
std::string entryLine(std::string_view key, std::string_view value) {
    std::string line(key);
    line += " = ";
    line += encodeIniValue(value);
    return line;
}

// Numbers in the file use a point as decimal sign whatever locale the process has set. The locale
// object is made on the first call and kept for the life of the process.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// --- parsing -------------------------------------------------------------------

IniDocument parseIni(std::string_view text) {
    // Each line keeps its raw text beside the parsed fields, so render can give back untouched
    // lines as they were, including comments and lines that make no sense.
    IniDocument doc;
    // Byte-order marks and carriage returns take no part in the lines
    // however many there are; they are kept beside them, so that a rewrite
    // writes them back as found.
    while (text.substr(0, 3) == "\xEF\xBB\xBF") {
        doc.byteOrderMark += text.substr(0, 3);
        text.remove_prefix(3);
    }
    std::string section;
    bool firstEnd = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view rawView = text.substr(0, end);
        // Without a last newline, end is npos and end + 1 would wrap to 0. Nothing would be
        // removed and the loop would never finish, so the rest of the text is dropped instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t crs = 0;
        while (!rawView.empty() && rawView.back() == '\r') {
            rawView.remove_suffix(1);
            ++crs;
        }

        IniLine line;
        line.raw = std::string(rawView);
        // A last line without a newline keeps an empty end, which render fills with the document's
        // own line end.
        if (end != std::string_view::npos) {
            line.end = std::string(crs, '\r') + "\n";
            // The first line break found decides the style of lines added later: a file that
            // starts with CRLF lines gets CRLF on new entries too.
            if (firstEnd) doc.lineEnd = line.end;
            firstEnd = false;
        }
        const std::string_view t = trim(rawView);
        if (t.empty()) {
            line.kind = IniLine::Kind::Blank;
        } else if (t.front() == ';' || t.front() == '#') {
            line.kind = IniLine::Kind::Comment;
        } else if (t.front() == '[') {
            const std::size_t close = t.find(']');
            const std::string_view rest = close == std::string_view::npos ? std::string_view{} : trim(t.substr(close + 1));
            const std::string_view name = close == std::string_view::npos ? std::string_view{} : trim(t.substr(1, close - 1));
            // A header needs a closing bracket, a name that is not blank, and nothing after the
            // bracket but a comment. "[audio] ; main" opens the section audio; "[audio] main" is
            // invalid and leaves the section before it in force for the lines that follow.
            if (close == std::string_view::npos || name.empty() ||
                !(rest.empty() || rest.front() == ';' || rest.front() == '#')) {
                line.kind = IniLine::Kind::Invalid;
            } else {
                line.kind = IniLine::Kind::Section;
                section = std::string(name);
            }
        } else {
            // Splits at the first equals sign, so "a=b=c" is the key a with the value "b=c". A
            // semicolon after the value is part of the value, not a comment.
            const std::size_t eq = t.find('=');
            const std::string_view key = eq == std::string_view::npos ? std::string_view{} : trim(t.substr(0, eq));
            if (key.empty()) {
                line.kind = IniLine::Kind::Invalid;
            } else {
                line.kind = IniLine::Kind::Entry;
                line.key = std::string(key);
                line.value = decodeValue(trim(t.substr(eq + 1)));
            }
        }
        // Lines before the first header get the empty section name. A header line carries its own
        // name, which set relies on to find where a section begins.
        line.section = section;
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    // Searched from the end, so the last of several entries with the same key wins. set searches
    // the same way and so changes the very entry that get reads.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->kind == IniLine::Kind::Entry && it->section == section && it->key == key) return it->value;
    }
    return std::nullopt;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->kind == IniLine::Kind::Entry && it->section == section && it->key == key) {
            // Only the text and value change. The line keeps its place and its own line end, and
            // earlier duplicates of the key stay as they are.
            it->raw = entryLine(key, value);
            it->value = std::string(value);
            return;
        }
    }
    IniLine entry;
    entry.kind = IniLine::Kind::Entry;
    entry.raw = entryLine(key, value);
    entry.section = std::string(section);
    entry.key = std::string(key);
    entry.value = std::string(value);

    // After the last header or entry of the section's last block.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const IniLine& l = lines[i];
        if (l.section == section && (l.kind == IniLine::Kind::Entry || l.kind == IniLine::Kind::Section)) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(entry));
            return;
        }
    }
    if (section.empty()) {  // keys outside any section stand before the first header
        lines.insert(lines.begin(), std::move(entry));
        return;
    }
    // A new section at the end of the file is set off by one blank line, unless the file is empty
    // or already ends with one.
    if (!lines.empty() && lines.back().kind != IniLine::Kind::Blank) lines.push_back(IniLine{});
    IniLine header;
    header.kind = IniLine::Kind::Section;
    header.raw = "[" + std::string(section) + "]";
    header.section = std::string(section);
    lines.push_back(std::move(header));
    lines.push_back(std::move(entry));
}

// Duplicates are merged to agree with get: the key keeps its first position but takes its last
// value. Lines a=1, b=2, a=3 give a=3, b=2.
std::vector<std::pair<std::string, std::string>> IniDocument::entries(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const IniLine& l : lines) {
        if (l.kind != IniLine::Kind::Entry || l.section != section) continue;
        bool replaced = false;
        for (auto& kv : out) {
            if (kv.first == l.key) {
                kv.second = l.value;
                replaced = true;
            }
        }
        if (!replaced) out.emplace_back(l.key, l.value);
    }
    return out;
}

std::string IniDocument::render() const {
    std::string out = byteOrderMark;
    for (const IniLine& l : lines) {
        out += l.raw;
        // Lines made by set have no end of their own and take the document's. Every line is ended,
        // the last one too, so two lines can never run together when one is added after an
        // unfinished last line.
        out += l.end.empty() ? lineEnd : l.end;
    }
    return out;
}

// Quotes only what would not survive parsing as it stands: blanks at either end, a leading quote,
// or a control character. decodeValue must undo exactly what is written here, so the two change
// together.
std::string encodeIniValue(std::string_view value) {
    // A backslash alone needs no quoting, because decodeValue handles escapes only inside quotes:
    // C:\music is stored as it is. With a blank in front, the same text is quoted and its
    // backslash doubled.
    bool plain = value.empty() || (!isBlank(value.front()) && !isBlank(value.back()) && value.front() != '"');
    for (const char c : value) {
        if (isControl(static_cast<unsigned char>(c))) plain = false;
    }
    if (plain) return std::string(value);
    std::string out = "\"";
    static const char* const hex = "0123456789ABCDEF";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes become two hex digits: for 0x1B the high half gives 1 and
                // the low half 11, hence \x1B. Bytes from 0x80 up are copied unchanged, so UTF-8
                // and other encodings pass through.
                if (isControl(u)) {
                    out += "\\x";
                    out += hex[u >> 4];
                    out += hex[u & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Accepts only names that the parser would give back unchanged. A blank at either end would be
// trimmed, a bracket could close or open a header, and control characters include the line feed.
bool isValidIniName(std::string_view name, bool isSection) {
    if (name.empty() || isBlank(name.front()) || isBlank(name.back())) return false;
    for (const char c : name) {
        if (isControl(static_cast<unsigned char>(c)) || c == '[' || c == ']') return false;
        // An equals sign would end a key early, since the parser splits at the first one. Inside a
        // header it has no meaning, so section names may hold it.
        if (!isSection && c == '=') return false;
    }
    // Such a key would be read back as a comment line and its value lost.
    if (!isSection && (name.front() == ';' || name.front() == '#')) return false;
    return true;
}

std::optional<int> parseIniInt(std::string_view text) {
    // from_chars does not take a plus sign, so it is removed here. A minus after it is refused, or
    // "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text must be one number within the range of int: "12a" stops before the end, and
    // 2147483648 overflows a 32-bit int. Both give nothing, and the caller falls back to its
    // default.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseIniDouble(std::string_view text) {
    // strtod would skip leading white space; the whole text must be the number.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale());
    // strtod_l stops at the first character it cannot use, so "1.5dB" ends early and is refused,
    // as is text holding no number at all.
    if (end != copy.c_str() + copy.size() || end == copy.c_str()) return std::nullopt;
    // "nan", "inf" and texts beyond the range of a double (1e999) are no
    // value anybody stored on purpose.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string formatIniDouble(double value) {
    char buffer[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double: 0.1 becomes "0.1". It ignores the locale and always uses a point.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) return "nan";
    return std::string(buffer, end);
}

namespace {

// Length of the UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8Length(std::string_view s) {
    // The caller must pass at least one byte; firstNonUtf8 does so by calling only while its index
    // is below the size.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    // The smallest code point that really needs this many bytes. It exposes overlong forms: C0 AF
    // decodes to 0x2F, which is below 0x80 and fits in one byte, so it is refused.
    unsigned min = 0;
    unsigned cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, min = 0x80, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, min = 0x800, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        // A continuation byte with no lead byte before it, or a lead byte from 0xF8 up, which no
        // UTF-8 sequence uses.
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits. C3 A9 starts with 3, and 3 << 6 | 0x29 gives 0xE9.
        cp = cp << 6 | (b & 0x3F);
    }
    // Also refuses values above the last Unicode code point and the surrogate range, which UTF-8
    // may not encode.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The offset of the first byte in `s` that is not UTF-8, or npos.
std::size_t firstNonUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8Length(s.substr(i));
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string> settingsTextProblem(std::string_view text) {
    char where[96];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tab, line feed and carriage return are the only control bytes a settings file may hold
        // raw. A NUL is caught here too, so it never reaches the parser through readSnapshot.
        if (isControl(c) && c != '\t' && c != '\n' && c != '\r') {
            std::snprintf(where, sizeof where, "binary content (byte 0x%02X at offset %zu)", c, i);
            return std::string(where);
        }
    }
    // Values and comments may hold any text (a port name in another
    // encoding, say); names, headers and lines of no known kind must be
    // UTF-8, as every text file of this kind is. The lines are told apart
    // as the parser tells them, so that a file taken here is still taken
    // once the store has rewritten it.
    const IniDocument doc = parseIni(text);
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const IniLine& l = doc.lines[i];
        std::string_view checked = l.raw;
        if (l.kind == IniLine::Kind::Blank || l.kind == IniLine::Kind::Comment) continue;
        // Only the part before the first equals sign is checked, which is the key as the parser
        // cuts it; the value may be in any encoding.
        if (l.kind == IniLine::Kind::Entry) checked = checked.substr(0, checked.find('='));
        if (const std::size_t bad = firstNonUtf8(checked); bad != std::string_view::npos) {
            std::snprintf(where, sizeof where, "binary content (byte 0x%02X on line %zu is not text)",
                          static_cast<unsigned char>(checked[bad]), i + 1);
            return std::string(where);
        }
    }
    return std::nullopt;
}

std::string defaultSettingsPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path is accepted; an unset, empty or relative value falls through to the
    // home folder.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/rotunda/settings.ini";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] ? home : "";
    if (base.empty()) {
        // HOME may be missing, for example when a service starts the program, so the user database
        // is asked instead.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) base = pw->pw_dir;
    }
    // With no home folder known, the settings file lies in the working directory.
    if (base.empty()) return "settings.ini";
    return base + "/.config/rotunda/settings.ini";
}

// --- the store -----------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every way out.
struct Fd {
    // A negative number means there is nothing to close. replaceFile sets it to -1 before closing
    // by hand, so that the descriptor is not closed twice.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// write may take only part of the text, so the rest is sent again from where it stopped. A signal
// repeats the call; a result of 0 counts as failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string systemError(int error) { return std::strerror(error); }

// The file a write replaces: the path itself, or the file a symbolic link
// names, followed link by link (the links stay). A dangling link names the
// file to be made. Nothing, with the reason, when the links loop.
std::optional<fs::path> resolveTarget(const std::string& path, std::string* why = nullptr) {
    fs::path p(path);
    // The limit is what ends a loop of links: after 40 steps the function gives up and reports it.
    for (int links = 0; links < 40; ++links) {
        std::error_code ec;
        if (!fs::is_symlink(p, ec)) {
            // A path through a real folder, tidied ("a/../b"): where the
            // copy and the lock go beside it.
            const fs::path resolved = p == fs::path(path) ? p : fs::weakly_canonical(p, ec);
            return ec || resolved.empty() ? p : resolved;
        }
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) {
            if (why) *why = "cannot read the symbolic link " + p.string() + ": " + ec.message();
            return std::nullopt;
        }
        // A relative link is meant from the folder of the link, not the working directory:
        // /a/s.ini pointing to ../b/s.ini leads to /a/../b/s.ini.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    if (why) *why = "the symbolic links from " + path + " lead round in a loop";
    return std::nullopt;
}

// For places that only need a name. When the links cannot be followed it falls back to the path as
// given; lockFile calls resolveTarget itself so that it can report the reason.
fs::path targetOf(const std::string& path) { return resolveTarget(path).value_or(fs::path(path)); }

fs::path folderOf(const fs::path& target) {
    fs::path folder = target.parent_path();
    // A bare file name has no parent path, and an empty folder name could not be opened or synced,
    // so the current folder is named outright.
    return folder.empty() ? fs::path(".") : folder;
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISCHR(mode)) return "it is a character device, not a regular file";
    if (S_ISBLK(mode)) return "it is a block device, not a regular file";
    if (S_ISFIFO(mode)) return "it is a pipe, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    return "it is not a regular file";
}

// Three outcomes: exists is false when there is no file, and that is no error; problem is set when
// there is one that cannot be used; otherwise doc holds the parsed settings and text the exact
// bytes, which writeDocument needs for the backup.
IniSettingsStore::Snapshot readSnapshot(const std::string& path) {
    IniSettingsStore::Snapshot s;
    const std::string prefix = "the settings file " + path + " cannot be used: ";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing stored yet (a dangling link or a missing folder alike).
        if (errno == ENOENT || errno == ENOTDIR) return s;
        s.exists = true;
        s.problem = prefix + systemError(errno);
        return s;
    }
    s.exists = true;
    // Not opened at all when it is no regular file: a device or a pipe
    // given by mistake is neither read nor disturbed.
    if (!S_ISREG(st.st_mode)) {
        s.problem = prefix + kindOf(st.st_mode);
        return s;
    }
    // The path may have become a pipe since stat, and O_NONBLOCK keeps open from waiting for a
    // writer in that case. O_NOCTTY keeps a terminal from becoming the process's controlling one.
    Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.fd < 0) {
        s.problem = prefix + systemError(errno);
        return s;
    }
    // Checks the file actually opened, not the path. If fstat itself fails, st still holds the
    // regular file seen by stat, which is how the next line picks between the system error and the
    // kind of file.
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        s.problem = prefix + (S_ISREG(st.st_mode) ? systemError(errno) : kindOf(st.st_mode));
        return s;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s.problem = prefix + "read error: " + systemError(errno);
            // Half a file must not pass for the whole, so what was read so far is thrown away.
            s.text.clear();
            return s;
        }
        if (n == 0) break;
        s.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (const auto bad = settingsTextProblem(s.text)) {
        s.problem = prefix + "it holds " + *bad + ", not settings";
        return s;
    }
    s.doc = parseIni(s.text);
    return s;
}

// Removes the temporary files of writers that died. Only under the lock:
// no live writer is then between creating and renaming one.
void removeLeftovers(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tests only whether the name starts with the prefix. Backup and
        // settings writes use the same prefix, so the leftovers of both are found.
        if (name.rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
    }
}

struct FileAttributes {
    mode_t mode = 0644;
    bool owned = false;  // uid and gid below are the old file's
    uid_t uid = 0;
    gid_t gid = 0;
};

// Writes `text` to a temporary file beside `destination` and renames it
// over it. Returns the failure in words, or nothing.
std::optional<std::string> replaceFile(const fs::path& destination, const std::string& tempPrefix,
                                       const std::string& text, const FileAttributes& attributes) {
    const fs::path folder = folderOf(destination);
    // The temporary file is in the destination's own folder, so that rename stays within one file
    // system and swaps the files in one step. mkostemp replaces the X characters in place, after
    // which temp holds the real name.
    std::string temp = (folder / (tempPrefix + "XXXXXX")).string();
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.fd < 0) return "cannot create a temporary file in " + folder.string() + ": " + systemError(errno);
    auto discard = [&](const std::string& what) {
        // Saved first, because unlink may change errno and the message would then give the wrong
        // reason.
        const int saved = errno;
        ::unlink(temp.c_str());
        return what + ": " + systemError(saved);
    };
    // mkostemp makes a file only its owner can read and write; the mode of the file being replaced
    // is put back before any text is written.
    if (::fchmod(out.fd, attributes.mode) != 0) return discard("cannot set the file mode");
    // A writer running as root keeps the owner, so that a user's own file
    // stays theirs after an administrator's run.
    // Where the file system cannot change owners the write goes on, and
    // the new file is root's.
    if (attributes.owned && ::geteuid() == 0 && ::fchown(out.fd, attributes.uid, attributes.gid) != 0) {
    }
    if (!writeAll(out.fd, text)) return discard("cannot write " + temp);
    // The data must be on disk before the rename. Otherwise a power failure could leave the new
    // name on a file whose contents never arrived.
    if (::fsync(out.fd) != 0) return discard("cannot sync " + temp);
    const int closing = out.fd;
    out.fd = -1;
    if (::close(closing) != 0) return discard("cannot close " + temp);
    if (::rename(temp.c_str(), destination.c_str()) != 0) return discard("cannot replace " + destination.string());
    return std::nullopt;
}

}  // namespace

IniSettingsStore::IniSettingsStore(std::string path) : path_(std::move(path)) {}

IniSettingsStore::~IniSettingsStore() {
    // A batch still running is dropped: its writes were never committed.
    if (batchLockFd_ >= 0) ::close(batchLockFd_);
}

// Beside the real file, not beside a symbolic link that leads to it.
std::string IniSettingsStore::backupPath() const { return targetOf(path_).string() + ".bak"; }

IniSettingsStore::Snapshot IniSettingsStore::snapshot() const { return readSnapshot(path_); }

std::optional<std::string> IniSettingsStore::problem() const {
    Snapshot s = snapshot();
    if (s.problem.empty()) return std::nullopt;
    return s.problem;
}

// An unusable file gives an empty document, the same as a missing one. Callers that must tell them
// apart use problem or snapshot.
IniDocument IniSettingsStore::load() const {
    Snapshot s = snapshot();
    return s.problem.empty() ? std::move(s.doc) : IniDocument{};
}

std::string IniSettingsStore::lastError() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastError_;
}

// Sets the message and hands back the code, so that a failing call can return in one statement.
// Callers hold mutex_, which guards lastError_.
int IniSettingsStore::fail(int result, std::string why) {
    lastError_ = std::move(why);
    return result;
}

void IniSettingsStore::setReadOverride(std::string section, std::string key, std::string value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Keeps at most one override per key. It runs before the moves below, while both strings are
    // still whole, and takes mutex_ a second time, which the recursive mutex allows.
    clearReadOverride(section, key);
    overrides_.push_back({{std::move(section), std::move(key)}, std::move(value)});
}

void IniSettingsStore::clearReadOverride(std::string_view section, std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::erase_if(overrides_, [&](const auto& o) { return o.first.first == section && o.first.second == key; });
}

// The order decides what a read sees: an override first, then the running batch with its
// uncommitted writes, then the file. Outside a batch the file is read afresh each time, so a
// change made by another program shows at the next read.
std::optional<std::string> IniSettingsStore::lookup(const char* section, const char* key) const {
    if (!section || !key) return std::nullopt;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& o : overrides_) {
        if (o.first.first == section && o.first.second == key) return o.second;
    }
    if (batchDepth_ > 0) return batchDoc_.get(section, key);
    // A file that cannot be read gives the defaults; problem() says why.
    return load().get(section, key);
}

int IniSettingsStore::readIntFromIniFile(const char* section, const char* key, const int& defaultValue) {
    const auto text = lookup(section, key);
    if (!text) return defaultValue;
    // Text that is not a number gives the default, just as a missing key does.
    return parseIniInt(*text).value_or(defaultValue);
}

double IniSettingsStore::readDoubleFromIniFile(const char* section, const char* key, const double& defaultValue) {
    const auto text = lookup(section, key);
    if (!text) return defaultValue;
    return parseIniDouble(*text).value_or(defaultValue);
}

int IniSettingsStore::readStringFromIniFile(const char* section, const char* key, const char* defaultValue,
                                            char* destination, int size) {
    if (!destination || size <= 0) return 1;
    // Copied before the destination is touched: the default may be the
    // destination itself.
    const std::string value = lookup(section, key).value_or(defaultValue ? defaultValue : "");
    // One byte is kept for the ending NUL: with size 4, "hello" is cut to "hel" and the call still
    // returns 0.
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(destination, value.data(), n);
    destination[n] = '\0';
    return 0;
}

int IniSettingsStore::writeIntToIniFile(const char* section, const char* key, const int& value) {
    if (!section || !key) return BadName;
    const int v = value;
    return storeValue(section, key, std::to_string(v),
                      [v](const std::string& stored) { return parseIniInt(stored) == v; });
}

int IniSettingsStore::writeDoubleToIniFile(const char* section, const char* key, const double& value) {
    if (!section || !key) return BadName;
    // parseIniDouble refuses these values, so storing one would make the next read fall back to
    // the default.
    if (!std::isfinite(value)) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return fail(BadValue,
                    std::string(key) + ": " + formatIniDouble(value) + " is no value that could be read back");
    }
    const double v = value;
    return storeValue(section, key, formatIniDouble(v), [v](const std::string& stored) {
        const auto d = parseIniDouble(stored);
        return d && std::memcmp(&*d, &v, sizeof v) == 0;  // bit for bit: -0 is not 0
    });
}

int IniSettingsStore::writeStringToIniFile(const char* section, const char* key, const char* value) {
    if (!section || !key || !value) return BadName;
    return store(section, key, value);
}

// On success the caller owns fd, and closing it releases the lock. Called with mutex_ held. On
// failure fd stays -1 and nothing is left open.
int IniSettingsStore::lockFile(int& fd) {
    fd = -1;
    std::string why;
    const auto resolved = resolveTarget(path_, &why);
    if (!resolved) return fail(IoFailure, path_ + ": " + why + ": nothing was written");
    const fs::path target = *resolved;
    std::error_code ec;
    if (fs::is_symlink(path_, ec)) {
        // Through a link only the file is made, never folders where the
        // link points.
        if (!fs::is_directory(folderOf(target), ec))
            return fail(IoFailure, path_ + ": a symbolic link to " + target.string() + ", whose folder " +
                                       folderOf(target).string() + " does not exist: nothing was written");
    } else {
        // The error is not looked at here: if the folder could not be made, opening the lock file
        // below fails and gives the reason.
        fs::create_directories(folderOf(target), ec);
    }
    // The lock is a separate file because each write replaces the settings file by rename. A lock
    // on the settings file itself would stay with the old one, and the next program would lock the
    // new one at the same time.
    const std::string lockPath = target.string() + ".lock";
    int f = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A lock file another user made (an administrator's run) still locks
    // when opened for reading.
    if (f < 0 && errno == EACCES) f = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return fail(IoFailure, target.string() + ": cannot open the lock file " + lockPath + ": " + systemError(errno));
    const auto deadline = std::chrono::steady_clock::now() + lockWait_;
    for (;;) {
        // Tries without waiting and sleeps 10 ms between tries, so that the wait can end at the
        // deadline. The first try comes before the deadline is looked at, so a free lock is taken
        // even with a wait of zero.
        if (::flock(f, LOCK_EX | LOCK_NB) == 0) break;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(f);
            if (e != EWOULDBLOCK)
                return fail(IoFailure, target.string() + ": cannot lock " + lockPath + ": " + systemError(e));
            char waited[32];
            std::snprintf(waited, sizeof waited, "%.1f", std::chrono::duration<double>(lockWait_).count());
            return fail(IoFailure, "the settings file " + target.string() + " is in use by another program (waited " +
                                       waited + " s for " + lockPath + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fd = f;
    return Ok;
}

// The caller must hold the file lock and pass a snapshot taken under it: removing leftovers and
// keeping the previous text as the backup both depend on no other writer being active.
int IniSettingsStore::writeDocument(const Snapshot& current, const IniDocument& doc) {
    const fs::path target = targetOf(path_);
    const fs::path folder = folderOf(target);
    const std::string tempPrefix = target.filename().string() + ".tmp.";
    removeLeftovers(folder, tempPrefix);

    FileAttributes attributes;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // The new file takes over the permission bits of the old one. A file made for the first
        // time gets the defaults of FileAttributes.
        attributes.mode = st.st_mode & 07777;
        attributes.owned = true;
        attributes.uid = st.st_uid;
        attributes.gid = st.st_gid;
    }
    // The last good copy first: a crash after it leaves the settings as
    // they were and the copy equal to them.
    if (current.exists && !current.text.empty()) {
        if (auto why = replaceFile(backupPath(), tempPrefix, current.text, attributes))
            return fail(IoFailure, target.string() + ": the previous settings could not be kept as " + backupPath() +
                                       " (" + *why + "); nothing was written");
    }
    if (auto why = replaceFile(target, tempPrefix, doc.render(), attributes))
        return fail(IoFailure, target.string() + ": " + *why);

    // The rename is an entry in the folder, and only syncing the folder makes it last through a
    // power failure. By this point the new file is already in place, even when the result is a
    // failure.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0)
        return fail(IoFailure, target.string() + ": cannot sync the folder: " + systemError(errno));
    return Ok;
}

int IniSettingsStore::store(std::string_view section, std::string_view key, std::string_view value) {
    return storeValue(section, key, value, nullptr);
}

// The common path of all writes. `same` lets number writers treat differently spelled text as
// equal; without it only identical text counts. Inside a batch the write is only noted in memory;
// outside one it takes the lock, reads, changes and replaces the file at once.
int IniSettingsStore::storeValue(std::string_view section, std::string_view key, std::string_view value,
                                 const std::function<bool(const std::string&)>& same) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    lastError_.clear();
    if (!isValidIniName(section, true) || !isValidIniName(key, false))
        return fail(BadName, "invalid section or key name");
    if (value.find('\0') != std::string_view::npos) return fail(BadName, "a value cannot hold a NUL character");
    auto unchanged = [&](const IniDocument& doc) {
        const auto old = doc.get(section, key);
        return old && (*old == value || (same && same(*old)));
    };

    if (batchDepth_ > 0) {
        // Compared with the batch's own view, so a value changed earlier in the batch can be set
        // back. With 1 in the file, writing 2 and then 1 leaves a pending 1, which commitBatch
        // finds equal to the file and skips.
        if (unchanged(batchDoc_)) return Ok;
        batchDoc_.set(section, key, value);
        // One pending write per key, the latest. dropPendingWrite and commitBatch can then treat
        // each key by itself.
        std::erase_if(pending_, [&](const PendingWrite& p) { return p.section == section && p.key == key; });
        pending_.push_back({std::string(section), std::string(key), std::string(value)});
        return Ok;
    }

    // Refused before the lock file is made: nothing at all beside a file
    // that cannot be read.
    if (const auto unusable = problem()) return fail(Unreadable, *unusable + "; nothing was written");
    int lockFd = -1;
    if (const int rc = lockFile(lockFd)) return rc;
    Fd lock(lockFd);
    // Read again now that the lock is held: another program may have written since the check
    // above, and building on older text would undo its change.
    const Snapshot current = snapshot();
    if (!current.problem.empty()) return fail(Unreadable, current.problem + "; nothing was written");
    // An unchanged value leaves both the file and its backup alone.
    if (unchanged(current.doc)) return Ok;
    IniDocument doc = current.doc;
    doc.set(section, key, value);
    return writeDocument(current, doc);
}

std::string settingsProblemMessage(const IniSettingsStore& store, const std::string& problem) {
    std::string text = problem + " (nothing was taken from it or written to it";
    std::error_code ec;
    if (fs::is_regular_file(store.backupPath(), ec)) text += "; the last good copy is " + store.backupPath();
    return text + ")";
}

// --- batches ---------------------------------------------------------------------

int IniSettingsStore::beginBatch() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    lastError_.clear();
    if (batchDepth_ > 0) {
        // Nested batches only count: they share the outer one's lock and pending writes, and
        // nothing reaches the file before the outermost commit.
        ++batchDepth_;
        return Ok;
    }
    if (const auto unusable = problem()) return fail(Unreadable, *unusable);
    int lockFd = -1;
    if (const int rc = lockFile(lockFd)) return rc;
    Snapshot current = snapshot();
    if (!current.problem.empty()) {
        ::close(lockFd);
        return fail(Unreadable, current.problem);
    }
    batchLockFd_ = lockFd;
    // Two copies of the file as it was: batchBase_ stays unchanged so that a write can be taken
    // back, while batchDoc_ receives the writes and answers the reads.
    batchBase_ = current.doc;
    batchDoc_ = std::move(current.doc);
    pending_.clear();
    batchDepth_ = 1;
    return Ok;
}

int IniSettingsStore::commitBatch() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (batchDepth_ == 0) return Ok;
    if (--batchDepth_ > 0) return Ok;
    // Takes over the descriptor so that the lock is released on every return below, but only after
    // writeDocument is done.
    Fd lock(batchLockFd_);
    batchLockFd_ = -1;
    // The batch is over before the file is touched. If the write fails, the pending writes are
    // gone and the store is back to direct writes instead of being stuck in a batch.
    std::vector<PendingWrite> pending = std::move(pending_);
    pending_.clear();
    batchBase_ = batchDoc_ = IniDocument{};
    lastError_.clear();
    if (pending.empty()) return Ok;
    // Read again under the lock held all along: an edit by hand meanwhile
    // is kept where the batch did not write.
    const Snapshot current = snapshot();
    if (!current.problem.empty()) return fail(Unreadable, current.problem + "; nothing was written");
    IniDocument doc = current.doc;
    bool changed = false;
    for (const PendingWrite& p : pending) {
        // Compares the text exactly; equal numbers spelled differently were already left out by
        // storeValue. If nothing differs, no file is written.
        if (doc.get(p.section, p.key) == p.value) continue;
        doc.set(p.section, p.key, p.value);
        changed = true;
    }
    if (!changed) return Ok;
    return writeDocument(current, doc);
}

bool IniSettingsStore::inBatch() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return batchDepth_ > 0;
}

std::vector<IniSettingsStore::PendingWrite> IniSettingsStore::pendingWrites() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return pending_;
}

IniDocument IniSettingsStore::batchBase() const {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return batchBase_;
}

// Takes back a single write before the commit. Does nothing when that key has no pending write.
void IniSettingsStore::dropPendingWrite(std::string_view section, std::string_view key) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const PendingWrite& p) { return p.section == section && p.key == key; });
    if (pending_.size() == before) return;
    // What reads see goes back to the file's text for this key.
    batchDoc_ = batchBase_;
    for (const PendingWrite& p : pending_) batchDoc_.set(p.section, p.key, p.value);
}

}  // namespace rotunda::host
