// Settings store tests: values round-trip through the file, bad or missing
// values give defaults, no value can inject a line, a file that cannot be
// read is never written over, a write keeps the last good copy, the mode
// and a symbolic link, and writes and batches stay whole and complete when
// a writer is killed or two writers race.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/ini_settings_store.h"
#include "support/pty_pair.h"
#include "support/temp_folder.h"

using rotunda::host::IniDocument;
using rotunda::host::IniLine;
using rotunda::host::IniSettingsStore;
using rotunda::host::parseIni;

namespace {

// Runs the settings store against real files in a temporary folder and checks the bytes on disk as
// well as the values and result codes it returns. In the fixture, one store writes and a second
// one on the same path reads, so a value has to pass through the file to be seen. Tests about
// crashes and races fork children that open their own store; the parent waits for them and only
// then inspects the file. Those children end by _exit or SIGKILL, so they do not run on into the
// rest of the test.
constexpr const char* kSection = "RotundaII";

class SettingsFileTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared: path needs dir, and both stores need path.
    // Moving one above what it depends on would use an object that does not exist yet.
    rotunda::test::TempFolder dir;
    std::string path = dir.file("rotunda/settings.ini");  // the folder does not exist yet
    IniSettingsStore store{path};
    // A second store on the same file reads what the first one wrote.
    IniSettingsStore reader{path};

    // The size includes the terminating NUL, so it must exceed the length of the text expected.
    // The default 1000 holds 999 characters, which is why the test with a 5000-character text
    // passes 6000.
    std::string readText(const char* key, const char* fallback = "<default>", int size = 1000) {
        std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 1), '#');
        reader.readStringFromIniFile(kSection, key, fallback, buffer.data(), size);
        return buffer.data();
    }
    // Parses the bytes on disk directly instead of asking a store, and adds one for each line the
    // parser could not classify. A line break that got into the file unescaped would tend to show
    // up here.
    int countInvalidLines() const {
        int n = 0;
        for (const IniLine& l : parseIni(rotunda::test::readFile(path)).lines) n += l.kind == IniLine::Kind::Invalid;
        return n;
    }
};

// The fallback 42 is not among the values written, so a read that fails and returns its default
// cannot pass for a round trip. INT_MAX and INT_MIN cover both ends of the range.
TEST_F(SettingsFileTest, IntegersRoundTrip) {
    for (const int v : {0, 1, -1, 360, 32767, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", v), 0) << store.lastError();
        EXPECT_EQ(reader.readIntFromIniFile(kSection, "NbTicksPerRev", 42), v);
    }
}

// These values need full precision in the text: 0.1 + 0.2 is 0.30000000000000004, and
// 359.99999999999994 is the double just below 360, so rounding to fewer digits would turn it into
// a full circle. The fallback 7.5 is not in the list, so a failed read shows.
TEST_F(SettingsFileTest, RealsRoundTripExactly) {
    for (const double v :
         {0.0, -0.0, -1.0, 123.456, 12.345, 359.99999999999994, 1e-300, DBL_MAX, DBL_TRUE_MIN, 0.1 + 0.2}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", v), 0) << store.lastError();
        const double back = reader.readDoubleFromIniFile(kSection, "HomeAzimuth", 7.5);
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << back;  // bit for bit, the sign of zero included
    }
    // No value that would read back as unreadable is written.
    const std::string before = rotunda::test::readFile(path);
    // Infinities and NaN are refused with their own result code, and the file must stay byte for
    // byte the same, so the check has to come before anything is replaced.
    for (const double v : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", v), IniSettingsStore::BadValue);
        EXPECT_EQ(rotunda::test::readFile(path), before);
    }
}

// A typed write compares numbers, not spellings. The stored 7.0 equals 7.0, +0360 is decimal 360
// in spite of its leading zero, and 1e1 equals 10.0, so all three writes report success and leave
// the hand-written text alone.
TEST_F(SettingsFileTest, ATypedWriteOfTheStoredValueKeepsItsText) {
    std::filesystem::create_directories(dir.file("rotunda"));
    const std::string text = "[RotundaII]\nHomeAzimuth = 7.0\nNbTicksPerRev = +0360\nParkAzimuth=1e1\n";
    rotunda::test::writeFile(path, text);
    EXPECT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", 7.0), 0);
    EXPECT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 360), 0);
    EXPECT_EQ(store.writeDoubleToIniFile(kSection, "ParkAzimuth", 10.0), 0);
    EXPECT_EQ(rotunda::test::readFile(path), text);
    // A replace of an existing file leaves a backup, so the missing backup shows that no replace
    // took place, which equal text alone would not prove.
    EXPECT_FALSE(std::filesystem::exists(store.backupPath())) << "nothing was replaced";
    // Another value, or the other zero, is a change.
    EXPECT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", 7.25), 0);
    EXPECT_NE(rotunda::test::readFile(path).find("HomeAzimuth = 7.25\n"), std::string::npos);
    // The file is changed here without the store's knowledge, so the next write must compare with
    // what is on disk now and not with the 7.25 it wrote last. As 0 == -0.0 holds for doubles, the
    // comparison must also look at the sign, or the text would stay 0.
    rotunda::test::writeFile(path, "[RotundaII]\nHomeAzimuth = 0\n");
    EXPECT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", -0.0), 0);
    EXPECT_EQ(rotunda::test::readFile(path), "[RotundaII]\nHomeAzimuth = -0\n");
}

// The texts are picked to collide with the file's own syntax: outer blanks, quotes, backslashes,
// comment signs, headers and line ends. The empty text must come back empty and not as the
// default. None holds a NUL, since the value is passed as a C string and would end there.
TEST_F(SettingsFileTest, TextsRoundTripWhateverTheyHold) {
    const std::string texts[] = {
        "/dev/ttyUSB0", "", " leading blank", "trailing blank ", "\ttabs\t", "two\nlines",
        "NbTicksPerRev = 1\n[Other]\nkey = value", "\"starts with a quote", "ends with a quote\"",
        "\"fully quoted\"", "back\\slash\\", "semi;colon # hash", "= equals =", "[RotundaII]",
        "crlf\r\nline", "\x01\x7F control", "caf\xC3\xA9 \xE2\x9C\x93", std::string(5000, 'x'),
    };
    // All texts go to the same key, so each write also has to replace whatever form the previous
    // text was stored in, for example a quoted one by a plain one.
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        ASSERT_EQ(store.writeStringToIniFile(kSection, "PortName", t.c_str()), 0) << store.lastError();
        EXPECT_EQ(readText("PortName", "<default>", 6000), t);
        EXPECT_EQ(countInvalidLines(), 0);
    }
}

// If the line breaks were stored raw, the file would gain a second NbTicksPerRev = 1 in the same
// section. The parser lets the last duplicate win, so the 360 written first would read back as 1.
TEST_F(SettingsFileTest, NoValueCanAddAKeyOrSection) {
    ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 360), 0);
    ASSERT_EQ(store.writeStringToIniFile(kSection, "PortName", "x\nNbTicksPerRev = 1\n[Evil]\nk = v\r\nDebounceTime=9"), 0);
    const IniDocument doc = parseIni(rotunda::test::readFile(path));
    EXPECT_EQ(reader.readIntFromIniFile(kSection, "NbTicksPerRev", 0), 360);
    EXPECT_EQ(reader.readIntFromIniFile(kSection, "DebounceTime", 120), 120);
    EXPECT_FALSE(doc.get("Evil", "k").has_value());
    // Two entries means NbTicksPerRev and PortName only. This also catches an injected key whose
    // name the checks above do not ask for.
    EXPECT_EQ(doc.entries(kSection).size(), 2u);
    int lines = 0;
    for (const IniLine& l : doc.lines) lines += l.kind != IniLine::Kind::Blank;
    EXPECT_EQ(lines, 3);  // the header and two entries
}

// Such names clash with the line format, for example by holding an equals sign, a line break or a
// bracket. The empty section is refused for writes too, although the parser uses that name for
// entries standing before the first header. Null names must yield an error code and not a crash.
TEST_F(SettingsFileTest, NamesThatWouldNotSurviveAreRefused) {
    ASSERT_EQ(store.writeIntToIniFile(kSection, "Keep", 1), 0);
    const std::string before = rotunda::test::readFile(path);
    struct Case {
        const char* section;
        const char* key;
    };
    const Case cases[] = {
        {kSection, "a=b"}, {kSection, "a\nb"}, {kSection, "[x]"}, {kSection, " lead"}, {kSection, ""},
        {kSection, ";comment"}, {"Sec]tion", "k"}, {"Two\nLines", "k"}, {"", "k"}, {nullptr, "k"}, {kSection, nullptr},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so the trace text puts a
        // placeholder in for the null cases.
        SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)"));
        EXPECT_NE(store.writeIntToIniFile(c.section, c.key, 5), 0);
        EXPECT_NE(store.writeStringToIniFile(c.section, c.key, "v"), 0);
    }
    EXPECT_NE(store.writeStringToIniFile(kSection, "PortName", nullptr), 0);
    // One comparison after the loop is enough, because a write that got through in any case would
    // have left its trace in the file.
    EXPECT_EQ(rotunda::test::readFile(path), before);
}

// The whole value has to parse, so 12abc gives the default and not 12. Integer and real reads
// judge the same text separately: 2147483648 is one above INT_MAX and fails as an int but is fine
// as a double, and 0x10 is refused as an int but read as 16.0. A key found only in another section
// counts as missing.
TEST_F(SettingsFileTest, MissingOrUnparsableValuesGiveTheDefault) {
    rotunda::test::writeFile(dir.file("hand.ini"),
                        "; written by hand\n"
                        "[RotundaII]\n"
                        "Good = 17\n"
                        "Padded =    -4   \n"
                        "Plus = +8\n"
                        "Trailing = 12abc\n"
                        "TooBig = 2147483648\n"
                        "TooSmall = -2147483649\n"
                        "Hex = 0x10\n"
                        "Empty =\n"
                        "Real = 1.5e2\n"
                        "TwoPoints = 1.5.3\n"
                        "Comma = 1,5\n"
                        "Word = inf\n"
                        "Huge = 1e999\n"
                        "NotANumber = nan\n"
                        "NoEquals\n"
                        "= no key\n"
                        "[Other]\n"
                        "Elsewhere = 3\n");
    IniSettingsStore hand(dir.file("hand.ini"));
    struct Case {
        const char* key;
        int expectedInt;         // with default -99
        double expectedDouble;   // with default -99.5
    };
    const Case cases[] = {
        {"Good", 17, 17.0},        {"Padded", -4, -4.0},          {"Plus", 8, 8.0},
        {"Trailing", -99, -99.5},  {"TooBig", -99, 2147483648.0}, {"TooSmall", -99, -2147483649.0},
        {"Hex", -99, 16.0},        {"Empty", -99, -99.5},         {"Real", -99, 150.0},
        {"TwoPoints", -99, -99.5}, {"Comma", -99, -99.5},         {"Word", -99, -99.5},
        {"Huge", -99, -99.5},      {"NotANumber", -99, -99.5},    {"NoEquals", -99, -99.5},
        {"Elsewhere", -99, -99.5}, {"Missing", -99, -99.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The defaults -99 and -99.5 occur nowhere in the file, so a result equal to one of them
        // can only be the fallback.
        EXPECT_EQ(hand.readIntFromIniFile(kSection, c.key, -99), c.expectedInt);
        EXPECT_EQ(hand.readDoubleFromIniFile(kSection, c.key, -99.5), c.expectedDouble);
    }
    IniSettingsStore none(dir.file("no-such-file.ini"));
    EXPECT_EQ(none.readIntFromIniFile(kSection, "Good", 5), 5);
    char buffer[16] = "default";
    // A file that does not exist is no error for a read: the status is 0 and the default is
    // delivered. That differs from a file that exists but cannot be used, where problem() reports
    // a reason.
    EXPECT_EQ(none.readStringFromIniFile(kSection, "PortName", buffer, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "default");
}

// The stored name has 13 characters. Size 14 holds it with its NUL, size 13 cuts it to 12
// characters, size 5 leaves /dev, and size 1 leaves room for the NUL alone. A cut text still
// returns 0.
TEST_F(SettingsFileTest, TextReadsStayWithinTheBuffer) {
    ASSERT_EQ(store.writeStringToIniFile(kSection, "PortName", "/dev/ttyACM12"), 0);
    struct Case {
        int size;
        std::string expected;
    };
    for (const Case& c : {Case{1000, "/dev/ttyACM12"}, Case{14, "/dev/ttyACM12"}, Case{13, "/dev/ttyACM1"},
                          Case{5, "/dev"}, Case{1, ""}}) {
        SCOPED_TRACE(c.size);
        // Eight extra bytes follow the size given to the store. They must still hold # afterwards,
        // so a terminator written one place too far is caught.
        std::vector<char> buffer(static_cast<std::size_t>(c.size) + 8, '#');
        EXPECT_EQ(reader.readStringFromIniFile(kSection, "PortName", "dflt", buffer.data(), c.size), 0);
        EXPECT_EQ(std::string(buffer.data()), c.expected);
        for (std::size_t i = static_cast<std::size_t>(c.size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
    }
    // With no room even for a NUL, the read must fail without touching the buffer. The check
    // passes the length 4 explicitly because the buffer holds no terminator.
    for (const int size : {0, -1}) {
        char buffer[4] = {'#', '#', '#', '#'};
        EXPECT_NE(reader.readStringFromIniFile(kSection, "PortName", "dflt", buffer, size), 0);
        EXPECT_EQ(std::string(buffer, 4), "####");
    }
    // The default and the destination may be the same buffer.
    char same[1000] = "/dev/ttyUSB0";
    EXPECT_EQ(reader.readStringFromIniFile(kSection, "Missing", same, same, sizeof same), 0);
    EXPECT_STREQ(same, "/dev/ttyUSB0");
}

// A changed value stays on its own line. A new key goes after the last entry of its section, so B
// lands directly below A and before the blank line that separates the sections, not at the end of
// the file.
TEST_F(SettingsFileTest, WritesKeepCommentsAndOtherSections) {
    std::filesystem::create_directories(dir.file("rotunda"));
    rotunda::test::writeFile(path, "# my dome\n[Other]\nA = 1\n\n[RotundaII]\n; geometry\nHomeAzimuth = 10\n");
    ASSERT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", 12.5), 0);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 500), 0);
    ASSERT_EQ(store.writeIntToIniFile("Other", "B", 2), 0);
    EXPECT_EQ(rotunda::test::readFile(path),
              "# my dome\n[Other]\nA = 1\nB = 2\n\n[RotundaII]\n; geometry\nHomeAzimuth = 12.5\nNbTicksPerRev = 500\n");
}

// The override belongs to one store object and changes only what that object reads. The fixture's
// reader has none, so it shows what the file really holds.
TEST_F(SettingsFileTest, AReadOverrideIsSeenButNeverStored) {
    ASSERT_EQ(store.writeStringToIniFile(kSection, "PortName", "/dev/ttyUSB0"), 0);
    store.setReadOverride(kSection, "PortName", "/dev/pts/9");
    char buffer[64] = "";
    store.readStringFromIniFile(kSection, "PortName", "", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/dev/pts/9");
    // Writing another key is the moment when an overridden value could slip into the file, if the
    // store built the new content from what its reads return.
    ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 400), 0);
    EXPECT_EQ(readText("PortName"), "/dev/ttyUSB0");  // the file keeps the stored name
    store.clearReadOverride(kSection, "PortName");
    store.readStringFromIniFile(kSection, "PortName", "", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/dev/ttyUSB0");
}

// A relative or empty XDG_CONFIG_HOME counts as unset, and the path falls back to .config below
// HOME. The test changes the environment of the whole process, so the old values are saved first.
TEST(SettingsPath, FollowsXdgThenHome) {
    struct Case {
        const char* xdg;   // null: unset
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/cfg", "/home/u", "/cfg/rotunda/settings.ini"},
        {"relative/cfg", "/home/u", "/home/u/.config/rotunda/settings.ini"},
        {"", "/home/u", "/home/u/.config/rotunda/settings.ini"},
        {nullptr, "/home/v", "/home/v/.config/rotunda/settings.ini"},
    };
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const char* oldHome = std::getenv("HOME");
    // The texts are copied at once because setenv and unsetenv may invalidate the pointers getenv
    // returned. After the loop those pointers are only tested for null.
    const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
    for (const Case& c : cases) {
        if (c.xdg) {
            ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(rotunda::host::defaultSettingsPath(), c.expected);
    }
    // A variable that was unset has to be unset again, as setting it to an empty string would
    // leave a different environment for later tests.
    if (oldXdg) {
        ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
    if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
}

// A child rewrites the file in a loop and is killed at random moments.
// Whenever it dies, the file holds the old or the new content in full.
TEST_F(SettingsFileTest, AKillDuringAWriteLeavesTheOldOrTheNewFile) {
    // Each payload repeats a single letter, so a cut value or a mixture of both equals neither and
    // is recognised as torn.
    const std::string valueA(30000, 'a'), valueB(30000, 'b');
    ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 360), 0);
    ASSERT_EQ(store.writeDoubleToIniFile(kSection, "HomeAzimuth", 12.25), 0);
    ASSERT_EQ(store.writeStringToIniFile(kSection, "Payload", valueA.c_str()), 0);

    // The fixed seed repeats the same delays on every run with the same library. Where in a write
    // the kill lands still depends on the scheduler, hence the many rounds.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    int killedWhileRunning = 0;
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            IniSettingsStore writer(path);
            bool signalled = false;
            // This loop has no exit, so the child can only end by a signal. The payload
            // alternates, B for even i and A for odd i, because writing the stored value again
            // would replace nothing and leave the kill little to interrupt.
            for (unsigned i = 0;; ++i) {
                writer.writeStringToIniFile(kSection, "Payload", (i % 2 ? valueA : valueB).c_str());
                // The byte is sent only once. The parent closes its read end soon after, and a
                // further write to the pipe would raise SIGPIPE and end the child before the
                // intended kill.
                if (!signalled) {
                    signalled = ::write(ready[1], "r", 1) == 1;
                }
            }
        }
        ::close(ready[1]);
        char r;
        // The parent has closed its own copy of the write end by now. If the child died early, the
        // read would therefore return 0 and fail the test instead of blocking for good.
        ASSERT_EQ(::read(ready[0], &r, 1), 1);  // the child has written at least once
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Counts children that ended by a signal. The total of 40 checked after the loop shows
        // that no child left by itself, so each round did interrupt a running writer.
        killedWhileRunning += WIFSIGNALED(status);

        const IniDocument doc = parseIni(rotunda::test::readFile(path));
        const auto payload = doc.get(kSection, "Payload");
        ASSERT_TRUE(payload.has_value()) << "round " << round;
        EXPECT_TRUE(*payload == valueA || *payload == valueB) << "round " << round << ": torn value";
        // The two small keys are not touched by the child, but each replace carries them along, so
        // they show whether the rest of the file survived too.
        EXPECT_EQ(reader.readIntFromIniFile(kSection, "NbTicksPerRev", 0), 360);
        EXPECT_EQ(reader.readDoubleFromIniFile(kSection, "HomeAzimuth", 0.0), 12.25);
        EXPECT_EQ(countInvalidLines(), 0);
    }
    EXPECT_EQ(killedWhileRunning, 40);

    // The next writer clears the temporary files the killed ones left.
    ASSERT_EQ(store.writeIntToIniFile(kSection, "NbTicksPerRev", 361), 0);
    // The write just above stores 361 and not the 360 already there, so it is a real change and
    // goes through a full replace, not the shortcut for equal values.
    int temps = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("rotunda")))
        temps += e.path().filename().string().find(".tmp.") != std::string::npos;
    EXPECT_EQ(temps, 0);
}

// Two programs write different keys at the same time: none is lost.
TEST_F(SettingsFileTest, TwoWritersLoseNoKey) {
    // A write reads the file, adds its key and replaces the whole. Without a lock around all of
    // that, one program could put back a copy lacking the key the other had just added. The file
    // and its folder do not exist yet, so the children also race to create them.
    constexpr int kKeys = 60;
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            IniSettingsStore writer(path);
            // The number of failed writes becomes the exit status. It is at most 60, which fits
            // the eight bits a parent can see. _exit also skips the exit handlers the child
            // inherited from the test program.
            int failures = 0;
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = std::string(w ? "B" : "A") + std::to_string(i);
                failures += writer.writeIntToIniFile(kSection, key.c_str(), i * 10 + w) != 0;
            }
            ::_exit(failures);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const IniDocument doc = parseIni(rotunda::test::readFile(path));
    // Two writers with 60 keys each make exactly 120 entries, so a duplicated key is caught as
    // well as a lost one. The values tell the writers apart: A3 holds 30 and B3 holds 31.
    EXPECT_EQ(doc.entries(kSection).size(), 2u * kKeys);
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = std::string(w ? "B" : "A") + std::to_string(i);
            EXPECT_EQ(reader.readIntFromIniFile(kSection, key.c_str(), -1), i * 10 + w) << key;
        }
    }
}

// --- files that cannot be used ----------------------------------------------------------------

// A file that exists but cannot be read is never taken for an empty one:
// reads give the defaults, problem() says why, and no write or batch
// touches it or makes anything beside it.
TEST(UnusableSettingsFile, IsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* why;
    };
    // The offsets count from 0. The header and its line end take 12 bytes, so A = 1 fills 12 to 16
    // and the NUL is at 17; the escape byte follows A = and its blank, at 16. The NUL case passes
    // the length 19 because a C string would stop early. Bytes that are not UTF-8 in a name are
    // reported by line instead.
    const Case cases[] = {
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }, "it is a folder"},
        {"a pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "it is a pipe, not a regular file"},
        {"a NUL byte", [](const std::string& p) { rotunda::test::writeFile(p, std::string("[RotundaII]\nA = 1\0\n", 19)); },
         "it holds binary content (byte 0x00 at offset 17), not settings"},
        {"a control character", [](const std::string& p) { rotunda::test::writeFile(p, "[RotundaII]\nA = \x1B[2J\n"); },
         "it holds binary content (byte 0x1B at offset 16), not settings"},
        {"a key that is not text", [](const std::string& p) { rotunda::test::writeFile(p, "[RotundaII]\nA\xFF = 1\n"); },
         "it holds binary content (byte 0xFF on line 2 is not text), not settings"},
        {"a section that is not text", [](const std::string& p) { rotunda::test::writeFile(p, "[Rotunda\xC3]\nA = 1\n"); },
         "it holds binary content (byte 0xC3 on line 1 is not text), not settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rotunda::test::TempFolder dir;
        const std::string path = dir.file("settings.ini");
        c.make(path);
        // Only a regular file is read for the later comparison. Opening the pipe for reading would
        // block, as nobody writes to it.
        const std::string bytes = std::filesystem::is_regular_file(path) ? rotunda::test::readFile(path) : "";
        IniSettingsStore store(path);
        const auto problem = store.problem();
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(*problem, "the settings file " + path + " cannot be used: " + c.why) << *problem;
        EXPECT_EQ(store.readIntFromIniFile(kSection, "A", 42), 42);
        // The caller gets an empty document here, the same as for an empty file, so only problem()
        // and the result codes tell the two apart.
        EXPECT_TRUE(store.load().lines.empty());
        EXPECT_EQ(store.writeIntToIniFile(kSection, "A", 7), IniSettingsStore::Unreadable);
        EXPECT_NE(store.lastError().find(c.why), std::string::npos) << store.lastError();
        EXPECT_NE(store.lastError().find("nothing was written"), std::string::npos) << store.lastError();
        EXPECT_EQ(store.beginBatch(), IniSettingsStore::Unreadable);
        // A refused beginBatch must leave no batch open, or later writes would be collected for a
        // commit that the caller has no reason to make.
        EXPECT_FALSE(store.inBatch());
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(rotunda::test::readFile(path), bytes);
        }
        // Nothing beside it: no copy, no lock, no temporary file.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename(), "settings.ini") << e.path();
    }
}

// Text that is not UTF-8 in a value or a comment (a port name from another
// system) is still text; so are line ends of another system and a mark.
TEST(UnusableSettingsFile, ValuesAndCommentsMayHoldAnyText) {
    rotunda::test::TempFolder dir;
    const std::string path = dir.file("settings.ini");
    // The bytes 0xFC and 0xE9 are not valid UTF-8 here, yet they stand in a comment and in a
    // value, where they are allowed. The previous test refuses such bytes in a key or a section
    // name.
    rotunda::test::writeFile(
        path, "\xEF\xBB\xBF; Kuppel f\xFCr Sternwarte\r\n[RotundaII]\r\nPortName = /dev/tty\xE9\r\nB =\t2\r\n");
    IniSettingsStore store(path);
    EXPECT_FALSE(store.problem().has_value()) << *store.problem();
    // Getting 2 needs both the tab before the number and the carriage return after it stripped,
    // since a number with anything left over gives the default.
    EXPECT_EQ(store.readIntFromIniFile(kSection, "B", 0), 2);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "C", 3), 0) << store.lastError();
    EXPECT_FALSE(store.problem().has_value()) << "what the store writes it reads again";
    // A fresh store reads the file again, which shows that adding C passed the odd byte through
    // without converting it.
    EXPECT_EQ(IniSettingsStore(path).load().get(kSection, "PortName"), "/dev/tty\xE9");
}

// Root reads every file: the refusal of a file the user may not read is
// seen as another user.
TEST(UnusableSettingsFile, AFileTheUserMayNotReadIsRefused) {
    // The folder is opened to all users so that the other user could create files in it. The last
    // check, that nothing lies beside the file, then tests the store and not the folder's mode.
    rotunda::test::TempFolder dir;
    ::chmod(dir.path().c_str(), 0777);
    const std::string path = dir.file("settings.ini");
    const std::string text = "[RotundaII]\nNbTicksPerRev = 1000\nPortName = /dev/ttyUSB7\n";
    rotunda::test::writeFile(path, text);
    ::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000);
    // The change of user happens in a child because it cannot be undone; the parent keeps its
    // rights for the checks that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: groups and group id go first and the user id last, because after
        // setuid the process no longer has the right to change the others. A run that is not root
        // skips this and relies on the file's mode 0000 instead.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(10);
        IniSettingsStore store(path);
        const auto problem = store.problem();
        int failures = 0;
        // Expectations failing in the child would not reach the parent, so each check sets its own
        // bit in the exit status: 5, for example, means the problem text (1) and the write result
        // (4) were wrong. The || stops before an empty problem is dereferenced.
        failures |= !problem || problem->find("cannot be used: Permission denied") == std::string::npos ? 1 : 0;
        failures |= store.readIntFromIniFile(kSection, "NbTicksPerRev", 360) != 360 ? 2 : 0;
        failures |= store.writeIntToIniFile(kSection, "HomeAzimuth", 7) != IniSettingsStore::Unreadable ? 4 : 0;
        failures |= store.beginBatch() != IniSettingsStore::Unreadable ? 8 : 0;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 10) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(rotunda::test::readFile(path), text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing made beside it";
}

// --- what a write keeps --------------------------------------------------------------------------

TEST_F(SettingsFileTest, TheLastGoodCopyIsTheFileBeforeTheLastChange) {
    // The sequence follows the backup one step behind the file: none after A = 1, then the A = 1
    // file after A = 2. Writing 2 again must not replace anything, or the backup would become a
    // copy of the current file and the older state would be lost.
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 1), 0);
    EXPECT_FALSE(std::filesystem::exists(store.backupPath())) << "nothing to keep before the first write";
    const std::string first = rotunda::test::readFile(path);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0);
    EXPECT_EQ(rotunda::test::readFile(store.backupPath()), first);
    const std::string second = rotunda::test::readFile(path);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0);  // no change: no replace
    EXPECT_EQ(rotunda::test::readFile(store.backupPath()), first);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "B", 3), 0);
    EXPECT_EQ(rotunda::test::readFile(store.backupPath()), second);
    EXPECT_EQ(store.backupPath(), path + ".bak");
}

// A replace puts a new file in place, so the mode has to be carried over from the old one instead
// of coming from the umask.
TEST_F(SettingsFileTest, AWriteKeepsTheModeOfTheFile) {
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 1), 0);
    for (const mode_t mode : {0600, 0640, 0644}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // The mode doubles as the value: 0600 is 384, 0640 is 416 and 0644 is 420. They differ
        // from each other and from the first 1, so each pass is a real change and does replace the
        // file.
        ASSERT_EQ(store.writeIntToIniFile(kSection, "A", static_cast<int>(mode)), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permission bits to
        // compare.
        EXPECT_EQ(st.st_mode & 07777, mode);
        // The copy of a private file is as private.
        ASSERT_EQ(::stat(store.backupPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST_F(SettingsFileTest, ASymlinkedFileStaysALinkAndItsTargetIsWritten) {
    std::filesystem::create_directories(dir.file("rotunda"));
    std::filesystem::create_directories(dir.file("elsewhere"));
    const std::string target = dir.file("elsewhere/real.ini");
    rotunda::test::writeFile(target, "[RotundaII]\nA = 1\n");
    // The target is relative and counts from the folder holding the link, not from the working
    // directory, so the store must resolve it from there.
    std::filesystem::create_symlink("../elsewhere/real.ini", path);
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0) << store.lastError();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path), "../elsewhere/real.ini");
    EXPECT_EQ(rotunda::test::readFile(target), "[RotundaII]\nA = 2\n");
    // The last good copy and the lock lie beside the file that was written.
    EXPECT_EQ(store.backupPath(), std::filesystem::weakly_canonical(target).string() + ".bak");
    EXPECT_EQ(rotunda::test::readFile(store.backupPath()), "[RotundaII]\nA = 1\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
}

// Links of every kind: the link (or chain of links) stays as it was, and
// the file at its end is written; a dangling link gets the file it names
// made, but no folder is made where a link points, and a loop is refused.
TEST(SymlinkedSettingsFile, StaysALinkAndItsEndIsWrittenOrTheWriteIsRefusedSayingWhy) {
    // A case expects either a written file or a refusal. When written is null, refusal and result
    // say how the write fails; otherwise result keeps its default 0 and refusal is not looked at.
    struct Case {
        const char* name;
        // The links, each "link -> target" relative to the folder; the
        // settings path is the first link.
        std::vector<std::pair<std::string, std::string>> links;
        const char* existing;  // the file at the end of the links, when it exists
        const char* written;   // the file written, relative to the folder; null: refused
        const char* refusal;   // a part of lastError() when refused
        int result = 0;        // the write's result
    };
    const Case cases[] = {
        {"a link to a file", {{"settings.ini", "real/settings.ini"}}, "real/settings.ini", "real/settings.ini", nullptr},
        {"a chain of links", {{"settings.ini", "middle.ini"}, {"middle.ini", "real/settings.ini"}}, "real/settings.ini",
         "real/settings.ini", nullptr},
        {"a dangling link into a folder that exists", {{"settings.ini", "real/new.ini"}}, nullptr, "real/new.ini",
         nullptr},
        {"a dangling link by an absolute path", {{"settings.ini", "<abs>real/new.ini"}}, nullptr, "real/new.ini",
         nullptr},
        {"a dangling link into a folder that does not exist", {{"settings.ini", "missing/new.ini"}}, nullptr, nullptr,
         "whose folder", IniSettingsStore::IoFailure},
        // Unreadable as well: reads see the system's reason too.
        {"links in a loop", {{"settings.ini", "other.ini"}, {"other.ini", "settings.ini"}}, nullptr, nullptr,
         "Too many levels of symbolic links", IniSettingsStore::Unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rotunda::test::TempFolder dir;
        std::filesystem::create_directories(dir.file("real"));
        if (c.existing) rotunda::test::writeFile(dir.file(c.existing), "[RotundaII]\nA = 1\n");
        for (const auto& [link, to] : c.links) {
            // The prefix test with rfind at position 0 means "starts with". For <abs>real/new.ini
            // the five characters of the mark are cut off and the rest is put below the temporary
            // folder, whose name is not known when the table is built.
            const std::string target = to.rfind("<abs>", 0) == 0 ? dir.file(to.substr(5)) : to;
            std::filesystem::create_symlink(target, dir.file(link));
        }
        const std::string path = dir.file("settings.ini");
        IniSettingsStore store(path);
        const int result = store.writeIntToIniFile(kSection, "A", 2);
        // The links are checked before the outcome is looked at, so a refused write has to leave
        // them in place as well.
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(std::filesystem::is_symlink(dir.file(link))) << link << " is no link any more";
        }
        if (c.written) {
            ASSERT_EQ(result, 0) << store.lastError();
            EXPECT_EQ(rotunda::test::readFile(dir.file(c.written)), "[RotundaII]\nA = 2\n");
            EXPECT_EQ(store.readIntFromIniFile(kSection, "A", 0), 2);
            // Beside the file written, not beside the link.
            EXPECT_EQ(std::filesystem::exists(store.backupPath()), c.existing != nullptr);
            EXPECT_EQ(std::filesystem::path(store.backupPath()).parent_path(),
                      std::filesystem::weakly_canonical(dir.file("real")));
        } else {
            EXPECT_EQ(result, c.result);
            EXPECT_NE(store.lastError().find(c.refusal), std::string::npos) << store.lastError();
            EXPECT_FALSE(std::filesystem::exists(dir.file("missing"))) << "a folder was made where a link points";
        }
    }
}

// Files written on another system keep their byte-order mark and line ends
// across a rewrite; a line added takes the file's first line end.
TEST(SettingsFileText, AByteOrderMarkAndCrlfLineEndsAreKeptAsFound) {
    // In the mixed case, A = 2 keeps the CRLF of its own line, while the new B = 3 takes LF
    // because the first line ends that way. Where the last line has no line end, it gets one
    // before B is added, or both entries would run together.
    const struct {
        const char* name;
        std::string before;
        std::string after;  // after A = 2 and a new B = 3
    } cases[] = {
        {"CRLF", "[RotundaII]\r\nA = 1\r\n", "[RotundaII]\r\nA = 2\r\nB = 3\r\n"},
        {"a mark and LF", "\xEF\xBB\xBF[RotundaII]\nA = 1\n", "\xEF\xBB\xBF[RotundaII]\nA = 2\nB = 3\n"},
        {"a mark and CRLF, a comment and another section",
         "\xEF\xBB\xBF; dome\r\n[Other]\r\nX = y\r\n\r\n[RotundaII]\r\nA = 1\r\n",
         "\xEF\xBB\xBF; dome\r\n[Other]\r\nX = y\r\n\r\n[RotundaII]\r\nA = 2\r\nB = 3\r\n"},
        {"mixed ends, each line keeps its own", "[RotundaII]\nA = 1\r\n", "[RotundaII]\nA = 2\r\nB = 3\n"},
        {"CRLF, the section added", "; dome\r\n", "; dome\r\n\r\n[RotundaII]\r\nA = 2\r\nB = 3\r\n"},
        {"no line end at the end", "[RotundaII]\r\nA = 1", "[RotundaII]\r\nA = 2\r\nB = 3\r\n"},
        {"LF stays LF", "[RotundaII]\nA = 1\n", "[RotundaII]\nA = 2\nB = 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rotunda::test::TempFolder dir;
        const std::string path = dir.file("settings.ini");
        rotunda::test::writeFile(path, c.before);
        IniSettingsStore store(path);
        // The second write starts from the file the first one left, so the mark and the line ends
        // have to survive two rewrites and not just one.
        ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0) << store.lastError();
        ASSERT_EQ(store.writeIntToIniFile(kSection, "B", 3), 0) << store.lastError();
        EXPECT_EQ(rotunda::test::readFile(path), c.after);
        EXPECT_EQ(store.readIntFromIniFile(kSection, "A", 0), 2);
        // A batch writes the same way.
        ASSERT_EQ(store.beginBatch(), 0);
        ASSERT_EQ(store.writeIntToIniFile(kSection, "B", 4), 0);
        ASSERT_EQ(store.commitBatch(), 0) << store.lastError();
        std::string expected = c.after;
        // Only the five characters of the entry are exchanged. All other bytes must match the
        // result of the single writes, so a batch cannot have its own idea of line ends.
        expected.replace(expected.find("B = 3"), 5, "B = 4");
        EXPECT_EQ(rotunda::test::readFile(path), expected);
    }
}

// --- batches -------------------------------------------------------------------------------------

TEST_F(SettingsFileTest, ABatchIsOneReplaceAndItsReadsSeeItsWrites) {
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 1), 0);
    const std::string before = rotunda::test::readFile(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The inode number tells whether the file was replaced by a new one. Unlike the content, it
    // would also reveal a needless replace with equal text.
    const ino_t inodeBefore = st.st_ino;

    ASSERT_EQ(store.beginBatch(), 0);
    // The first commit only undoes this inner begin, so the batch stays open and the file stays as
    // it was. The second, outer commit does the writing.
    ASSERT_EQ(store.beginBatch(), 0);  // nested: only counts
    EXPECT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0);
    EXPECT_EQ(store.writeDoubleToIniFile(kSection, "B", 2.5), 0);
    EXPECT_EQ(store.writeStringToIniFile(kSection, "C", "x"), 0);
    // The same store answers from its pending writes, although the file still holds A = 1 and has
    // no B at all.
    EXPECT_EQ(store.readIntFromIniFile(kSection, "A", 0), 2);
    EXPECT_EQ(store.readDoubleFromIniFile(kSection, "B", 0), 2.5);
    EXPECT_EQ(rotunda::test::readFile(path), before) << "nothing reaches the file before the commit";
    EXPECT_EQ(store.pendingWrites().size(), 3u);
    ASSERT_EQ(store.commitBatch(), 0);
    EXPECT_TRUE(store.inBatch());
    EXPECT_EQ(rotunda::test::readFile(path), before);
    ASSERT_EQ(store.commitBatch(), 0);
    EXPECT_FALSE(store.inBatch());
    EXPECT_EQ(reader.readIntFromIniFile(kSection, "A", 0), 2);
    EXPECT_EQ(reader.readDoubleFromIniFile(kSection, "B", 0), 2.5);
    EXPECT_EQ(rotunda::test::readFile(store.backupPath()), before) << "one replace: the copy is the file before the batch";
    ::stat(path.c_str(), &st);
    EXPECT_NE(st.st_ino, inodeBefore);

    // A batch that changes nothing writes nothing; a dropped write keeps
    // what the file holds.
    const std::string now = rotunda::test::readFile(path);
    ::stat(path.c_str(), &st);
    const ino_t inodeNow = st.st_ino;
    ASSERT_EQ(store.beginBatch(), 0);
    // A already holds 2 and D is dropped below, so the commit has no change left to make and must
    // keep even the inode.
    EXPECT_EQ(store.writeIntToIniFile(kSection, "A", 2), 0);
    EXPECT_EQ(store.writeIntToIniFile(kSection, "D", 4), 0);
    store.dropPendingWrite(kSection, "D");
    // With its pending write gone, D is looked up in the file again. It is not there either, so
    // the read returns the default.
    EXPECT_EQ(store.readIntFromIniFile(kSection, "D", -1), -1);
    ASSERT_EQ(store.commitBatch(), 0);
    EXPECT_EQ(rotunda::test::readFile(path), now);
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_ino, inodeNow);
}

// Both stores live in one process, so the lock has to work between store objects too. A lock owned
// by the process as a whole would not keep them apart.
TEST_F(SettingsFileTest, ABatchHoldsTheLockOthersWaitForItThenGiveUp) {
    ASSERT_EQ(store.writeIntToIniFile(kSection, "A", 1), 0);
    ASSERT_EQ(store.beginBatch(), 0);
    IniSettingsStore other(path);
    // The short wait keeps the test quick and gives the message a known figure, since 200 ms is
    // printed as 0.2 s. The elapsed time is checked as well, so giving up at once would fail.
    other.setLockWait(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(other.writeIntToIniFile(kSection, "A", 5), IniSettingsStore::IoFailure);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    EXPECT_NE(other.lastError().find("is in use by another program (waited 0.2 s"), std::string::npos)
        << other.lastError();
    EXPECT_EQ(other.beginBatch(), IniSettingsStore::IoFailure);
    // Reading does not wait for the writer's lock. It returns the 1 still in the file, not the
    // value of the write that was refused.
    EXPECT_EQ(reader.readIntFromIniFile(kSection, "A", 0), 1);
    ASSERT_EQ(store.commitBatch(), 0);
    EXPECT_EQ(other.writeIntToIniFile(kSection, "A", 5), 0) << other.lastError();
}

// Sets of eight keys, written in batches by two programs at once and by one
// killed at random moments: the file always holds one whole set.
TEST_F(SettingsFileTest, BatchesNeverMix) {
    // The lock is taken at beginBatch and held through the pauses until commitBatch. If the batch
    // cannot start, the function leaves before writing, as writes outside a batch would go to the
    // file one by one.
    auto writeSet = [&](IniSettingsStore& s, int value) {
        if (s.beginBatch() != 0) return false;
        for (int k = 0; k < 8; ++k) {
            s.writeIntToIniFile(kSection, ("K" + std::to_string(k)).c_str(), value);
            ::usleep(200);  // a slow writer, so that writes would overlap
        }
        return s.commitBatch() == 0;
    };
    // Collects the distinct values of the eight keys; a whole set gives exactly one. A missing key
    // counts as "none", so a set with gaps gives two. The text in why is appended to, so a caller
    // that reuses it must clear it first.
    auto wholeSet = [&](std::string& why) {
        const IniDocument doc = parseIni(rotunda::test::readFile(path));
        std::set<std::string> values;
        for (int k = 0; k < 8; ++k) values.insert(doc.get(kSection, "K" + std::to_string(k)).value_or("none"));
        for (const std::string& v : values) why += v + " ";
        return values.size() == 1;
    };
    // A first complete set must be in place, because eight missing keys would also give a single
    // value, and a child killed early leaves the file as it found it.
    ASSERT_TRUE(writeSet(store, 0));

    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            IniSettingsStore writer(path);
            int failures = 0;
            // The values of the writers do not overlap: 100 to 119 for the first and 200 to 219
            // for the second. A file mixing sets of both therefore holds at least two values.
            for (int i = 0; i < 20; ++i) failures += writeSet(writer, 100 * (w + 1) + i) ? 0 : 1;
            ::_exit(failures);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string why;
    EXPECT_TRUE(wholeSet(why)) << why;

    std::mt19937 random(7);
    // The pauses alone make a set take at least 1.6 ms, so kills within 8 ms can fall before,
    // inside or between the first few batches. No ready signal is needed, as the file already
    // holds a whole set when the child starts.
    std::uniform_int_distribution<int> delayUs(0, 8000);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            IniSettingsStore writer(path);
            for (int i = 0;; ++i) writeSet(writer, 1000 + i);
        }
        ::usleep(static_cast<useconds_t>(delayUs(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        why.clear();
        EXPECT_TRUE(wholeSet(why)) << "round " << round << ": " << why;
    }
}

TEST(IniParser, NeverLosesItsFooting) {
    // Odd input parses into lines without crashing; lookups see only the
    // well-formed entries.
    const std::string inputs[] = {
        "", "\n\n\n", "[", "]", "[]", "[ ]\nk=v", "=", "k=", "\xEF\xBB\xBF[RotundaII]\r\nk = v\r\n",
        std::string("[RotundaII]\nk = a\0b\n", 20), "[RotundaII] trailing\nk=v", "[RotundaII] ; note\nk=v",
        "k = \"unterminated", "k = \"bad \\q escape\"", "k = \"\\x4\"", "k = \"\\", "[RotundaII]\nk=1\nk=2\n",
    };
    for (const std::string& in : inputs) {
        const IniDocument doc = parseIni(in);
        // Odd input need not be reproduced exactly, but the rendered text must be stable: parsing
        // and rendering it once more gives the same text, so repeated rewrites do not drift.
        EXPECT_EQ(parseIni(doc.render()).render(), doc.render());
    }
    EXPECT_EQ(parseIni("\xEF\xBB\xBF[RotundaII]\r\nk = v\r\n").get(kSection, "k"), "v");
    // Text after the closing bracket spoils the header unless it is a comment, so k does not
    // belong to the section here, while the next line finds it.
    EXPECT_FALSE(parseIni("[RotundaII] trailing\nk=v").get(kSection, "k").has_value());
    EXPECT_EQ(parseIni("[RotundaII] ; note\nk=v").get(kSection, "k"), "v");
    EXPECT_EQ(parseIni("[RotundaII]\nk=1\nk=2\n").get(kSection, "k"), "2");
    // A quoted value that is not well formed is kept as plain text, with its opening quote,
    // instead of being dropped. The empty section name stands for entries before the first header.
    EXPECT_EQ(parseIni("k = \"unterminated").get("", "k"), "\"unterminated");
    EXPECT_EQ(parseIni("k = \"bad \\q escape\"").get("", "k"), "\"bad \\q escape\"");
}

}  // namespace
