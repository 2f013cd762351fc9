// ini_settings_store.h - the host's settings store as a human-readable INI
// file.
//
//   [RotundaII]
//   NbTicksPerRev = 360
//   PortName = /dev/ttyUSB0
//
// Reads parse the file afresh each time, so edits by hand or by another
// program are seen. A missing key, or a value that does not parse as the
// asked type, gives the caller's default:
//   * integers: the whole value in base 10 within the range of int;
//   * reals: the whole value as strtod reads it in the "C" locale
//     ("nan" and "inf" included: whether such a value makes sense is the
//     caller's matter, the store hands back what it parsed).
//
// Every write is atomic and serialised between programs: it takes an
// exclusive flock on "<file>.lock" beside the file, reads the current file
// (so keys another writer stored meanwhile are kept), applies the change,
// writes a temporary file in the same folder, fsyncs it, renames it over
// the file and fsyncs the folder. A crash at any moment leaves the old or
// the new file, never a mix. Temporary files left by a writer that was
// killed are removed by the next writer, under the lock.
//
// Text values are written plain when they read back unchanged; a value
// with leading or trailing blanks, control characters (a newline, say) or
// a leading double quote is written as a quoted string with backslash
// escapes, so it always round-trips and can never start a new line, key or
// section. Sections and keys that would not survive the file format
// (brackets, '=', control characters, outer blanks) are refused.
//
// Comments, blank lines and unknown keys in the file are kept across
// writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_interfaces.h"

namespace rotunda::host {

// One line of an INI file as parsed.
struct IniLine {
    enum class Kind { Blank, Comment, Section, Entry, Invalid };
    Kind kind = Kind::Blank;
    std::string raw;      // the line as it stands in the file, without its line end
    std::string section;  // the section the line belongs to (for Section: its name)
    std::string key;      // Entry only
    std::string value;    // Entry only, unquoted and unescaped
};

// A parsed file: every line in order. Lookups use the last entry of a key
// in a section (a section may appear more than once).
struct IniDocument {
    std::vector<IniLine> lines;

    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // Replaces the last entry of the key, or adds one at the end of the
    // section's last block, or adds the section at the end of the file.
    void set(std::string_view section, std::string_view key, std::string_view value);
    // The (section, key, value) triples in file order, last entry winning.
    std::vector<std::pair<std::string, std::string>> entries(std::string_view section) const;
    std::string render() const;
};

// Parses INI text. Never fails: lines it cannot make sense of are kept as
// Invalid and take no part in lookups.
IniDocument parseIni(std::string_view text);

// The value as it must be written after "key = " to read back unchanged.
std::string encodeIniValue(std::string_view value);
// Whether a section or key name can be written and read back unchanged.
bool isValidIniName(std::string_view name, bool isSection);

// Strict conversions used by the store.
std::optional<int> parseIniInt(std::string_view text);
std::optional<double> parseIniDouble(std::string_view text);
std::string formatIniDouble(double value);

// $XDG_CONFIG_HOME/rotunda/settings.ini, else ~/.config/rotunda/settings.ini.
std::string defaultSettingsPath();

class IniSettingsStore : public BasicIniUtilInterface {
public:
    explicit IniSettingsStore(std::string path = defaultSettingsPath());

    int readIntFromIniFile(const char* section, const char* key, const int& defaultValue) override;
    int writeIntToIniFile(const char* section, const char* key, const int& value) override;
    double readDoubleFromIniFile(const char* section, const char* key, const double& defaultValue) override;
    int writeDoubleToIniFile(const char* section, const char* key, const double& value) override;
    int readStringFromIniFile(const char* section, const char* key, const char* defaultValue,
                              char* destination, int size) override;
    int writeStringToIniFile(const char* section, const char* key, const char* value) override;

    const std::string& path() const { return path_; }

    // The whole file as it stands now (empty when there is none).
    IniDocument load() const;
    // Stores one value with the locked, atomic write described above.
    // Returns 0 on success.
    int store(std::string_view section, std::string_view key, std::string_view value);
    // A value that reads of (section, key) return instead of the file's,
    // without storing it: a front end that provides a port of its own for
    // one run (an embedded simulator) points the driver at it this way and
    // leaves the stored port name alone. Writes still go to the file.
    void setReadOverride(std::string section, std::string key, std::string value);
    void clearReadOverride(std::string_view section, std::string_view key);

    // Why the last write failed, in words.
    const std::string& lastError() const { return lastError_; }

    // Results of the write operations.
    enum Result { Ok = 0, BadName = 1, IoFailure = 2 };

private:
    std::optional<std::string> lookup(const char* section, const char* key) const;

    std::string path_;
    std::string lastError_;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> overrides_;
};

}  // namespace rotunda::host
