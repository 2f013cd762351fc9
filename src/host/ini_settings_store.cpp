// ini_settings_store.cpp - INI parsing, value encoding and atomic writes.
#include "ini_settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rotunda::host {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes encodeIniValue's quoting. A value that is not a well-formed
// quoted string is taken as it stands.
std::string decodeValue(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') return std::string(v);  // an unescaped quote inside: not ours
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 2 >= v.size()) return std::string(v);  // a backslash escaping the closing quote
        const char e = v[++i];
        switch (e) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                if (i + 3 >= v.size()) return std::string(v);
                const int hi = hexDigit(v[i + 1]), lo = hexDigit(v[i + 2]);
                if (hi < 0 || lo < 0) return std::string(v);
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return std::string(v);
        }
    }
    return out;
}

std::string entryLine(std::string_view key, std::string_view value) {
    std::string line(key);
    line += " = ";
    line += encodeIniValue(value);
    return line;
}

locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// --- parsing -------------------------------------------------------------------

IniDocument parseIni(std::string_view text) {
    IniDocument doc;
    // Byte-order marks and carriage returns are dropped however many there
    // are, so that a file reads the same before and after it is rewritten
    // (which writes neither).
    while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::string section;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view rawView = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        while (!rawView.empty() && rawView.back() == '\r') rawView.remove_suffix(1);

        IniLine line;
        line.raw = std::string(rawView);
        const std::string_view t = trim(rawView);
        if (t.empty()) {
            line.kind = IniLine::Kind::Blank;
        } else if (t.front() == ';' || t.front() == '#') {
            line.kind = IniLine::Kind::Comment;
        } else if (t.front() == '[') {
            const std::size_t close = t.find(']');
            const std::string_view rest = close == std::string_view::npos ? std::string_view{} : trim(t.substr(close + 1));
            const std::string_view name = close == std::string_view::npos ? std::string_view{} : trim(t.substr(1, close - 1));
            if (close == std::string_view::npos || name.empty() ||
                !(rest.empty() || rest.front() == ';' || rest.front() == '#')) {
                line.kind = IniLine::Kind::Invalid;
            } else {
                line.kind = IniLine::Kind::Section;
                section = std::string(name);
            }
        } else {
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
        line.section = section;
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->kind == IniLine::Kind::Entry && it->section == section && it->key == key) return it->value;
    }
    return std::nullopt;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->kind == IniLine::Kind::Entry && it->section == section && it->key == key) {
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
    if (!lines.empty() && lines.back().kind != IniLine::Kind::Blank) lines.push_back(IniLine{});
    IniLine header;
    header.kind = IniLine::Kind::Section;
    header.raw = "[" + std::string(section) + "]";
    header.section = std::string(section);
    lines.push_back(std::move(header));
    lines.push_back(std::move(entry));
}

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
    std::string out;
    for (const IniLine& l : lines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

std::string encodeIniValue(std::string_view value) {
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

bool isValidIniName(std::string_view name, bool isSection) {
    if (name.empty() || isBlank(name.front()) || isBlank(name.back())) return false;
    for (const char c : name) {
        if (isControl(static_cast<unsigned char>(c)) || c == '[' || c == ']') return false;
        if (!isSection && c == '=') return false;
    }
    if (!isSection && (name.front() == ';' || name.front() == '#')) return false;
    return true;
}

std::optional<int> parseIniInt(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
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
    if (end != copy.c_str() + copy.size() || end == copy.c_str()) return std::nullopt;
    return value;
}

std::string formatIniDouble(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) return "nan";
    return std::string(buffer, end);
}

std::string defaultSettingsPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/rotunda/settings.ini";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] ? home : "";
    if (base.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) base = pw->pw_dir;
    }
    if (base.empty()) return "settings.ini";
    return base + "/.config/rotunda/settings.ini";
}

// --- the store -----------------------------------------------------------------

IniSettingsStore::IniSettingsStore(std::string path) : path_(std::move(path)) {}

IniDocument IniSettingsStore::load() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return parseIni(text.str());
}

void IniSettingsStore::setReadOverride(std::string section, std::string key, std::string value) {
    clearReadOverride(section, key);
    overrides_.push_back({{std::move(section), std::move(key)}, std::move(value)});
}

void IniSettingsStore::clearReadOverride(std::string_view section, std::string_view key) {
    std::erase_if(overrides_, [&](const auto& o) { return o.first.first == section && o.first.second == key; });
}

std::optional<std::string> IniSettingsStore::lookup(const char* section, const char* key) const {
    if (!section || !key) return std::nullopt;
    for (const auto& o : overrides_) {
        if (o.first.first == section && o.first.second == key) return o.second;
    }
    return load().get(section, key);
}

int IniSettingsStore::readIntFromIniFile(const char* section, const char* key, const int& defaultValue) {
    const auto text = lookup(section, key);
    if (!text) return defaultValue;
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
    const std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(destination, value.data(), n);
    destination[n] = '\0';
    return 0;
}

int IniSettingsStore::writeIntToIniFile(const char* section, const char* key, const int& value) {
    if (!section || !key) return BadName;
    return store(section, key, std::to_string(value));
}

int IniSettingsStore::writeDoubleToIniFile(const char* section, const char* key, const double& value) {
    if (!section || !key) return BadName;
    return store(section, key, formatIniDouble(value));
}

int IniSettingsStore::writeStringToIniFile(const char* section, const char* key, const char* value) {
    if (!section || !key || !value) return BadName;
    return store(section, key, value);
}

namespace {

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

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

}  // namespace

int IniSettingsStore::store(std::string_view section, std::string_view key, std::string_view value) {
    namespace fs = std::filesystem;
    lastError_.clear();
    if (!isValidIniName(section, true) || !isValidIniName(key, false)) {
        lastError_ = "invalid section or key name";
        return BadName;
    }
    if (value.find('\0') != std::string_view::npos) {
        lastError_ = "a value cannot hold a NUL character";
        return BadName;
    }

    // Write through a symbolic link to the file it names, not over the link.
    std::error_code ec;
    fs::path target(path_);
    if (fs::is_symlink(target, ec)) target = fs::weakly_canonical(target, ec);
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    fs::create_directories(folder, ec);

    auto failure = [&](const std::string& what) {
        lastError_ = target.string() + ": " + what + ": " + std::strerror(errno);
        return IoFailure;
    };

    Fd lock(::open((target.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock.fd < 0) return failure("cannot open the lock file");
    int rc;
    do {
        rc = ::flock(lock.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failure("cannot lock");

    // Under the lock no other writer is between creating and renaming a
    // temporary file, so any that exist were left by a writer that died.
    const std::string tempPrefix = target.filename().string() + ".tmp.";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(tempPrefix, 0) == 0) fs::remove(entry.path(), ec);
    }

    IniSettingsStore current(target.string());
    IniDocument doc = current.load();
    if (doc.get(section, key) == std::string(value)) return Ok;  // nothing to change
    doc.set(section, key, value);
    const std::string text = doc.render();

    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    std::string temp = (folder / (tempPrefix + "XXXXXX")).string();
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.fd < 0) return failure("cannot create a temporary file");
    auto discard = [&](const std::string& what) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return failure(what);
    };
    if (::fchmod(out.fd, mode) != 0) return discard("cannot set the file mode");
    if (!writeAll(out.fd, text)) return discard("cannot write");
    if (::fsync(out.fd) != 0) return discard("cannot sync");
    const int closing = out.fd;
    out.fd = -1;
    if (::close(closing) != 0) return discard("cannot close");
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard("cannot replace the file");

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || ::fsync(dir.fd) != 0) return failure("cannot sync the folder");
    return Ok;
}

}  // namespace rotunda::host
