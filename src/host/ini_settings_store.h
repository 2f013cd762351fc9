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
//   * reals: the whole value as strtod reads it in the "C" locale, finite
//     only ("nan", "inf" and values beyond the range of a double such as
//     1e999 count as unreadable, so the caller's default applies).
//
// A file that exists but cannot be read is never taken for an empty one:
// one the system refuses to open or read, one that is not a regular file
// (a folder, a device), or one whose content is not a settings file
// (binary: a NUL byte or another control character than tab, carriage
// return and line feed anywhere, or bytes that are not UTF-8 in a key, a
// section header or a line of no known kind; values and comments may hold
// any text). Reads of such a file give the caller's defaults
// and record the reason (problem()); every write is refused with it and
// nothing is written. Front ends check problem() before they let a driver
// read its settings.
//
// Every write is atomic and serialised between programs: it takes an
// exclusive flock on "<file>.lock" beside the file (waiting a bounded
// time for another program that holds it), reads the current file (so
// keys another writer stored meanwhile are kept), applies the change,
// writes a temporary file in the same folder, fsyncs it, renames it over
// the file and fsyncs the folder. A crash at any moment leaves the old or
// the new file, never a mix. Before the rename the previous content is
// kept, the same way, as "<file>.bak": the last good copy, one step back.
// The new file keeps the old one's mode (and, for a writer running as
// root, its owner); a settings file that is a symbolic link stays a link,
// and the file it names (through every link of a chain) is the one
// replaced. A link that names a file that does not exist yet (a dangling
// link) gets that file created, as any program writing through the link
// would do; when the folder of that file does not exist, or the links
// loop, the write is refused, saying so, and nothing is made. Temporary files left by a
// writer that was killed are removed by the next writer, under the lock.
//
// A batch collects writes and commits them in one such replace: between
// beginBatch() and commitBatch() the lock is held, writes change only the
// batch's document (reads see them), and the commit writes the file once.
// The host wraps each settings dialog in a batch, so that one OK is one
// replace. Batches nest; the outermost commit writes.
//
// Text values are written plain when they read back unchanged; a value
// with leading or trailing blanks, control characters (a newline, say) or
// a leading double quote is written as a quoted string with backslash
// escapes, so it always round-trips and can never start a new line, key or
// section. Sections and keys that would not survive the file format
// (brackets, '=', control characters, outer blanks) are refused. A typed
// write whose value equals the stored one keeps the stored text as it
// stands ("7.0" is not rewritten as "7").
//
// Comments, blank lines and unknown keys in the file are kept across
// writes, and so are a byte-order mark and the line ends (LF or CRLF) as
// they were found.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/host_interfaces.h"

namespace rotunda::host {

// One line of an INI file as parsed.
struct IniLine {
    enum class Kind { Blank, Comment, Section, Entry, Invalid };
    Kind kind = Kind::Blank;
    std::string raw;      // the line as it stands in the file, without its line end
    std::string section;  // the section the line belongs to (for Section: its name)
    std::string key;      // Entry only
    std::string value;    // Entry only, unquoted and unescaped
    // The line end it had in the file ("\n", "\r\n"); empty for a line
    // added since, or a last line without one: the document's.
    std::string end;
};

// A parsed file: every line in order. Lookups use the last entry of a key
// in a section (a section may appear more than once).
struct IniDocument {
    std::vector<IniLine> lines;
    // The byte-order mark the file began with, if any, written back as
    // found; lines added take the file's first line end (CRLF in a file
    // written on Windows), lines kept keep their own.
    std::string byteOrderMark;
    std::string lineEnd = "\n";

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

// Why a file's text is not a settings file, or nothing when it is one
// (see above: binary content).
std::optional<std::string> settingsTextProblem(std::string_view text);

// $XDG_CONFIG_HOME/rotunda/settings.ini, else ~/.config/rotunda/settings.ini.
std::string defaultSettingsPath();

class IniSettingsStore : public BasicIniUtilInterface {
public:
    explicit IniSettingsStore(std::string path = defaultSettingsPath());
    ~IniSettingsStore() override;
    IniSettingsStore(const IniSettingsStore&) = delete;
    IniSettingsStore& operator=(const IniSettingsStore&) = delete;

    int readIntFromIniFile(const char* section, const char* key, const int& defaultValue) override;
    int writeIntToIniFile(const char* section, const char* key, const int& value) override;
    double readDoubleFromIniFile(const char* section, const char* key, const double& defaultValue) override;
    int writeDoubleToIniFile(const char* section, const char* key, const double& value) override;
    int readStringFromIniFile(const char* section, const char* key, const char* defaultValue,
                              char* destination, int size) override;
    int writeStringToIniFile(const char* section, const char* key, const char* value) override;

    const std::string& path() const { return path_; }
    // Where the previous content is kept before each replace: beside the
    // file the path leads to (through a symbolic link), "<file>.bak".
    std::string backupPath() const;

    // The file as read now. `problem` names the file and says why it
    // cannot be used; it is empty for a readable file and for one that
    // does not exist (which reads as empty).
    struct Snapshot {
        bool exists = false;
        IniDocument doc;
        std::string text;  // the bytes read
        std::string problem;
    };
    Snapshot snapshot() const;
    // Why the file cannot be used, or nothing when it can.
    std::optional<std::string> problem() const;
    // The whole file as it stands now (empty when there is none or it
    // cannot be read; see snapshot()).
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

    // --- batches ---------------------------------------------------------------
    // Takes the lock and reads the file. 0, or IoFailure / Unreadable with
    // the reason in lastError() (the lock is then not held). Nested calls
    // only count.
    int beginBatch();
    // Ends one level; the outermost writes the batch's changes in one
    // replace (re-reading the file under the lock first) and gives the
    // lock back. 0, or the failure with its reason in lastError().
    int commitBatch();
    bool inBatch() const;
    // One write the running batch holds.
    struct PendingWrite {
        std::string section, key, value;
    };
    std::vector<PendingWrite> pendingWrites() const;
    // The file as the batch found it when it began.
    IniDocument batchBase() const;
    // Forgets a write of the running batch: the key keeps what the file
    // holds.
    void dropPendingWrite(std::string_view section, std::string_view key);

    // How long a write or a batch waits for another program's lock.
    void setLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

    // Why the last write failed, in words.
    std::string lastError() const;

    // Results of the write operations.
    enum Result { Ok = 0, BadName = 1, IoFailure = 2, Unreadable = 3, BadValue = 4 };

private:
    std::optional<std::string> lookup(const char* section, const char* key) const;
    int fail(int result, std::string why);
    int lockFile(int& fd);
    int writeDocument(const Snapshot& current, const IniDocument& doc);
    // Stores `value` unless the stored text equals it or, for a typed
    // write, reads as the same value (`same`), which keeps the text.
    int storeValue(std::string_view section, std::string_view key, std::string_view value,
                   const std::function<bool(const std::string&)>& same);

    std::string path_;
    std::chrono::milliseconds lockWait_{30000};
    mutable std::recursive_mutex mutex_;
    std::string lastError_;
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> overrides_;
    // The running batch.
    int batchDepth_ = 0;
    int batchLockFd_ = -1;
    IniDocument batchBase_, batchDoc_;
    std::vector<PendingWrite> pending_;
};

// Why a settings file cannot be used, for a message: the reason, that
// nothing was taken from it or written to it, and where the last good copy
// is when there is one.
std::string settingsProblemMessage(const IniSettingsStore& store, const std::string& problem);

}  // namespace rotunda::host
