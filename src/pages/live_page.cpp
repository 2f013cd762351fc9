// live_page.cpp - the live page's state, history, commands and event stream.
#include "pages/live_page.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "dome/dome_service.h"
#include "dome/observatory.h"
#include "dome/observatory_settings.h"
#include "dome/stored_options.h"
#include "host/driver_settings.h"
#include "http/checks.h"
#include "http/server.h"
#include "pages/favicon.h"
#include "pages/serve_context.h"
#include "pages/setup_assets.h"
#include "plugin/driver_profile.h"

namespace rotunda::pages {

using nlohmann::json;
using dome::Failure;
using dome::Known;
using dome::ShutterState;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

namespace {

// ---- SHA-256 (FIPS 180-4), for the hash of the page's inline script --------

std::array<std::uint8_t, 32> sha256(std::string_view message) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The digest works on whole 64-byte blocks, so a copy of the message is padded: one 0x80 byte,
    // zeros until 8 bytes are left in a block, then the length in bits. A 3-byte message gets 52
    // zeros and fills one block; a 56-byte one has no room left for the length and spills into a
    // second block.
    std::string data(message);
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    data += static_cast<char>(0x80);
    while (data.size() % 64 != 56) data += '\0';
    // The length goes in highest byte first, as the standard demands; the loop counts down so that
    // bits 56 to 63 are appended before the rest.
    for (int i = 7; i >= 0; --i) data += static_cast<char>((bits >> (i * 8)) & 0xFF);
    for (std::size_t block = 0; block < data.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Read through unsigned char: a plain char may be signed, and a byte above 0x7F would
            // then smear ones over the upper bits of the word.
            const auto* p = reinterpret_cast<const unsigned char*>(data.data() + block + 4 * i);
            w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        }
        // The 16 words of the block are stretched to the 64 the rounds use. Each new word looks
        // back at most 16 places, so filling upwards reads only words already set. Sums wrap at 32
        // bits, which the unsigned type guarantees.
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // The rounds work on copies, because h must keep the state from before this block: it is
        // added back below, and that sum is the starting state for the next block.
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            const std::uint32_t ch = (e & f) ^ (~e & g);
            const std::uint32_t t1 = hh + S1 + ch + k[i] + w[i];
            const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = S0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::array<std::uint8_t, 32> out{};
    // Each state word is written highest byte first, whatever the byte order of the machine:
    // shifts of 24, 16, 8 and 0.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

// Three bytes make 24 bits, cut into four 6-bit indexes into the table. Bytes missing from the
// last group count as zero and their characters become '='. A 32-byte digest gives ten full groups
// and two bytes over, so 44 characters with one '=' at the end.
std::string base64(const std::uint8_t* bytes, std::size_t n) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (i + 1 < n ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < n ? std::uint32_t{bytes[i + 2]} : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < n ? table[(v >> 6) & 63] : '=';
        out += i + 2 < n ? table[v & 63] : '=';
    }
    return out;
}

// The inline script of the page (the first <script> without attributes).
std::string inlineScriptOf(const std::string& html) {
    // The match is exact, so a tag with attributes, such as one with a src, is passed over. The
    // text returned runs from just behind the tag to the closing tag with every space and line
    // break kept, because the browser hashes precisely those characters. Without such a script, or
    // without its end, the result is empty.
    const std::string open = "<script>";
    const std::size_t at = html.find(open);
    if (at == std::string::npos) return {};
    const std::size_t end = html.find("</script>", at + open.size());
    if (end == std::string::npos) return {};
    return html.substr(at + open.size(), end - at - open.size());
}

// ---- replies ------------------------------------------------------------------

PageReply jsonReply(int status, const json& body) { return {status, body.dump(), "application/json"}; }

// The doubled braces make a JSON object with one member, {"error": message}, not an array.
PageReply errorReply(int status, const std::string& message) { return jsonReply(status, {{"error", message}}); }

// `stream`: the server gives an event stream its own Cache-Control.
void liveHeaders(http::Response& res, bool stream = false) {
    // Built on the first call and kept for the life of the process; the language makes that first
    // call safe when several IO threads arrive together. The hash in it allows just the script
    // text found then: a page served with another inline script would have that script blocked by
    // the browser.
    static const std::string policy = [] {
        std::string scripts = "'self'";
        if (const WebAsset* page = findWebAsset("live.html")) {
            // The page's one inline script is allowed by its hash, so 'unsafe-inline' is not
            // needed and an injected script does not run. If there is no page or no inline script,
            // only scripts from the server itself are allowed.
            const std::string inline_ = inlineScriptOf(page->body);
            if (!inline_.empty()) scripts += " " + scriptHashSource(inline_);
        }
        return "default-src 'self'; script-src " + scripts +
               "; style-src 'self'; img-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
               "form-action 'none'";
    }();
    if (!stream) res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Referrer-Policy", "no-referrer");
    res.setHeader("Content-Security-Policy", policy);
}

// Ordinary replies of the live page go through here, refusals and errors included, so that they
// carry the same protective headers as a success. The event stream does not use it and calls
// liveHeaders() itself.
void send(http::Response& res, const PageReply& reply) {
    liveHeaders(res);
    res.status = reply.status;
    res.setContent(reply.body, reply.contentType);
}

// ---- the snapshot as JSON --------------------------------------------------------

template <class T, class F>
json knownJson(const Known<T>& k, F value) {
    // A known value is written bare, an unknown one as an object with the reason and the time
    // since when. A reader tells them apart by type: "azimuth": 120.5 against "azimuth": {"error":
    // ..., "since": ...}. `value` is called only when there is a value to read.
    if (k.ok()) return value(*k.value);
    return {{"error", k.error}, {"since", isoTime(k.since)}};
}

// An absent text becomes null, so the member is always present in the JSON and a reader need not
// test for a missing key.
json timed(const std::optional<dome::TimedText>& t) {
    if (!t) return nullptr;
    return {{"text", t->text}, {"time", isoTime(t->time)}};
}

json number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// There is no default case, so a compiler can warn when a new state is added without a name here.
// Error leaves the switch and takes the name below it.
const char* shutterName(ShutterState s) {
    switch (s) {
        case ShutterState::Open: return "open";
        case ShutterState::Closed: return "closed";
        case ShutterState::Opening: return "opening";
        case ShutterState::Closing: return "closing";
        case ShutterState::Error: break;
    }
    // Between its end positions and not moving: the controller cannot tell.
    return "unknown";
}

// A cheap fingerprint that tells geometry() whether the file must be read again. The inode catches
// a file replaced by renaming another over it, size and nanosecond time an edit in place. A file
// that cannot be examined gives "none", which is a stamp like any other: the file's appearing or
// vanishing changes it.
std::string fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

// Two decimals, for the command texts and for the history key, where it also decides what counts
// as a new target: 120.001 and 120.004 both give "120.00". snprintf cuts a number too long for the
// buffer instead of overrunning it.
std::string degrees(double a) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a);
    return text;
}

}  // namespace

std::string isoTime(dome::WallTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Rounds down, also before 1970, where plain division would round towards zero and put the
    // time a second late. For -1 ms the seconds are (-1 - 999) / 1000 = -1 and the milliseconds
    // below ((-1) + 1000) % 1000 = 999, so the text ends in 23:59:59.999Z.
    const std::time_t s = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm utc{};
    // The reentrant form, with a buffer of its own: IO threads, workers and the feed thread may
    // all be formatting times at once, and gmtime() would share one result between them.
    gmtime_r(&s, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return out;
}

// The single quotes belong to the source expression in a Content-Security-Policy; without them the
// browser would take the text for a host name.
std::string scriptHashSource(std::string_view script) {
    const auto digest = sha256(script);
    return "'sha256-" + base64(digest.data(), digest.size()) + "'";
}

// Builds the one form of the state that both /live/api/state and the "state" events send, so a
// page can treat them alike. It reads nothing but its two arguments and takes no lock.
json snapshotJson(const dome::ObservatorySnapshot& s, const LiveGeometry& g) {
    json j;
    j["time"] = isoTime(s.time);
    j["seq"] = s.seq;
    j["server"] = {{"name", g.name}, {"version", g.version}, {"port", g.port}};
    j["connected"] = s.connected;
    json d;
    d["azimuth"] = knownJson(s.azimuth, [](double v) { return json(v); });
    d["slewing"] = knownJson(s.slewing, [](bool v) { return json(v); });
    d["motion"] = s.motion.what;
    d["target"] = number(s.motion.target);
    d["atHome"] = knownJson(s.atHome, [](bool v) { return json(v); });
    d["atPark"] = knownJson(s.atPark, [](bool v) { return json(v); });
    // Three outcomes: "none" when there is no shutter control, the state's name when it is known,
    // or the error object of knownJson().
    d["shutter"] = !s.shutterControl ? json("none") : knownJson(s.shutter, [](ShutterState v) {
        return json(shutterName(v));
    });
    d["lastError"] = timed(s.lastError);
    j["dome"] = std::move(d);
    json geometry = {{"ticksPerRev", g.ticksPerRev},
                     {"homeAzimuth", g.homeAzimuth},
                     {"parkAzimuth", number(g.parkAzimuth)},
                     {"slitWidth", number(g.slitWidth)},
                     {"rollOffRoof", g.rollOffRoof},
                     {"shutterControl", g.shutterControl},
                     {"canPark", g.canPark},
                     {"canFindHome", g.canFindHome},
                     {"canSync", g.canSync},
                     {"canSetShutter", g.canSetShutter},
                     {"canSlave", g.canSlave}};
    // Present only when there is something to report; geometry() fills either the slit width or
    // this reason, so a null slitWidth comes with its explanation.
    if (!g.slitWidthProblem.empty()) geometry["slitWidthProblem"] = g.slitWidthProblem;
    j["geometry"] = std::move(geometry);
    // Null means that no telescope is configured. A configured one that cannot be read gives the
    // error object instead, so the page can tell the two apart.
    j["telescope"] = !s.telescopeConfigured ? json(nullptr) : knownJson(s.telescope, [](const dome::TelescopeSeen& t) {
        return json{{"azimuth", t.azimuth}, {"altitude", t.altitude}};
    });
    // The target is withheld unless following is on, so that a target left in the snapshot is not
    // shown as current.
    j["follow"] = {{"on", s.following},
                   {"target", s.following ? number(s.followTarget) : json(nullptr)},
                   {"tolerance", number(s.tolerance)},
                   {"ended", timed(s.followEnded)}};
    if (s.safety) {
        j["safety"] = {{"state", s.safety->state},
                       {"since", s.safety->since ? json(isoTime(*s.safety->since)) : json(nullptr)},
                       {"reason", s.safety->reason},
                       {"action", s.safety->action}};
    } else {
        j["safety"] = nullptr;
    }
    j["dialog"] = s.dialog ? json{{"holder", s.dialog->holder}, {"since", isoTime(s.dialog->since)}} : json(nullptr);
    return j;
}

json recordJson(const dome::EventRecord& r) {
    json j;
    j["seq"] = r.seq;
    j["time"] = isoTime(r.time);
    j["level"] = dome::levelName(r.level);
    j["kind"] = dome::kindName(r.kind);
    j["text"] = r.text;
    // Fields without content become null and not an empty text. Both the first records of a new
    // stream and the later ones are made here, so they have the same shape.
    j["client"] = r.client ? json(r.client->text()) : json(nullptr);
    j["member"] = r.member.empty() ? json(nullptr) : json(r.member);
    j["outcome"] = r.outcome.empty() ? json(nullptr) : json(r.outcome);
    j["durationMs"] = r.duration ? json(r.duration->count()) : json(nullptr);
    return j;
}

// ---- history ------------------------------------------------------------------------

LiveSample sampleOf(const dome::ObservatorySnapshot& s) {
    LiveSample out;
    out.t = s.time;
    if (s.azimuth.ok()) out.azimuth = *s.azimuth.value;
    // The target of a motion under way comes first; the follow target fills in only when there is
    // none and the dome is following. Values that are not known stay empty, which leaves a gap in
    // the curve and not a false zero.
    out.target = s.motion.target;
    if (!out.target && s.following) out.target = s.followTarget;
    if (s.telescopeConfigured && s.telescope.ok()) out.telescope = s.telescope.value->azimuth;
    out.shutter = !s.shutterControl ? "none" : s.shutter.ok() ? shutterName(*s.shutter.value) : "unknown";
    if (s.safety) out.safety = s.safety->state;
    return out;
}

// At least two samples are allowed, whatever the configuration says; with a limit of 0, offer()
// would throw away each sample it had just stored.
LiveHistory::LiveHistory(std::chrono::milliseconds every, std::chrono::minutes keep, std::size_t maxSamples)
    : every_(every), keep_(keep), max_(std::max<std::size_t>(maxSamples, 2)) {}

// Names the things whose change is worth a sample at once: the target to two decimals, the
// shutter, the safety state, and whether azimuth and telescope are known, but not their values.
// With a target of 120, an open shutter and no safety state the key is "120.00|open||at", and it
// stays so while the dome turns from 100 to 101.
std::string LiveHistory::key(const LiveSample& s) {
    return (s.target ? degrees(*s.target) : std::string("-")) + "|" + s.shutter + "|" + s.safety + "|" +
           (s.azimuth ? "a" : "-") + (s.telescope ? "t" : "-");
}

// Returns true when the sample was kept. Callers may offer as often as they like: the spacing and
// the limits are enforced here.
bool LiveHistory::offer(const LiveSample& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string k = key(sample);
    if (!samples_.empty()) {
        const LiveSample& last = samples_.back();
        // Times must strictly rise. The trimming below relies on it, since it looks only at the
        // front for samples that are too old; it also drops a snapshot offered twice.
        if (sample.t <= last.t) return false;
        // The spacing holds only while the key is the same. A change of shutter or target is kept
        // even a few milliseconds after the last sample, so the history shows when it happened.
        if (k == lastKey_ && sample.t - last.t < every_) return false;
    }
    lastKey_ = k;
    samples_.push_back(sample);
    // Age is measured from the new sample, not from the clock. Old samples leave from the front,
    // and so do those above the count limit, so the newest survive.
    const auto from = sample.t - keep_;
    while (!samples_.empty() && (samples_.front().t < from || samples_.size() > max_)) samples_.pop_front();
    return true;
}

std::size_t LiveHistory::sampleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
}

json LiveHistory::since(int minutes, dome::WallTime now) const {
    // Both ends are included. "from" in the reply is the start asked for, even when the oldest
    // sample is younger. The range of `minutes` is checked by history(), not here.
    const auto from = now - std::chrono::minutes(minutes);
    json samples = json::array();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const LiveSample& s : samples_) {
            if (s.t < from || s.t > now) continue;
            samples.push_back({{"t", isoTime(s.t)},
                               {"azimuth", number(s.azimuth)},
                               {"target", number(s.target)},
                               {"telescope", number(s.telescope)},
                               {"shutter", s.shutter},
                               {"safety", s.safety.empty() ? json(nullptr) : json(s.safety)}});
        }
    }
    return {{"from", isoTime(from)}, {"to", isoTime(now)}, {"samples", std::move(samples)}};
}

// ---- the page -------------------------------------------------------------------------

LivePage::LivePage(ServeContext& context, LiveConfig config)
    : context_(context), config_(config), history_(config.sampleEvery, config.keep, config.maxSamples) {
    // Subscription and thread are started in the body, when all members are constructed, because
    // both use them through `this` and may run before the constructor returns.
    if (context_.observatory)
        records_ = context_.observatory->events().subscribe([this](const dome::EventRecord& r) { onRecord(r); });
    thread_ = std::thread([this] { feed(); });
}

LivePage::~LivePage() {
    {
        // The flag is set under the mutex that feed() holds when it tests it. Otherwise the
        // notification could fall between that test and the wait, and be lost.
        std::lock_guard<std::mutex> lock(feedMutex_);
        stopping_ = true;
    }
    feedWake_.notify_all();
    // The order counts: the thread that broadcasts is ended first, then the subscription that
    // feeds onRecord() is given up, and only then are the streams closed and forgotten.
    if (thread_.joinable()) thread_.join();
    records_.reset();
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (Stream& s : streams_) s.stream->close();
    streams_.clear();
}

LiveGeometry LivePage::geometry() const {
    LiveGeometry g;
    // The context's own device is preferred, the observatory's service is the fallback. With
    // neither, the settings are still reported, and the abilities, name and version keep the
    // defaults of LiveGeometry.
    dome::DomeService* service = context_.device;
    if (!service && context_.observatory) service = &context_.observatory->service();
    host::IniDocument doc;
    std::string port;
    if (context_.settings) {
        // Guards the cached document, port name and stamp, since IO threads (through state()) and
        // the feed thread both come here. The file is read again only when its stamp has changed.
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // The stamp is taken before the file is loaded. If the file changes in between, the old
        // stamp is stored with the new content and the next call merely loads once more; taken
        // afterwards, a new stamp could hide old content for good.
        const std::string stamp = fileStamp(context_.settings->path());
        if (stamp != settingsStamp_) {
            settings_ = context_.settings->load();
            settingsStamp_ = stamp;
            // As the driver reads it: a port given for this run only (an
            // embedded simulator's) stands in for the stored one.
            char name[1000] = {};
            context_.settings->readStringFromIniFile(profile::Section, profile::KeyPortName, profile::DefaultPortName,
                                                     name, static_cast<int>(sizeof name));
            portName_ = name;
        }
        // Copied out so that the lock is not held while the options are worked out below.
        doc = settings_;
        port = portName_;
    }
    const dome::DomeOptions o = dome::readDomeOptions(doc);
    // A count that is zero or negative cannot describe a revolution, so the default stands in for
    // it.
    g.ticksPerRev = o.ticksPerRev > 0 ? o.ticksPerRev : profile::DefaultTicksPerRev;
    // The result of the lookup is dereferenced without a test: the home azimuth must stay among
    // the keys findSettingKey() knows.
    const auto home = host::driver::loadSetting(*host::driver::findSettingKey(profile::KeyHomeAzimuth), doc);
    g.homeAzimuth = host::parseIniDouble(home.applied).value_or(profile::DefaultHomeAzimuth);
    if (o.parkPositionSet()) g.parkAzimuth = o.parkAzimuth;
    const dome::SlavingSettings slaving = dome::readObservatorySettings(doc).slaving;
    if (slaving.slitWidth.usable())
        g.slitWidth = slaving.slitWidth.value;
    else
        g.slitWidthProblem = slaving.slitWidth.why;
    g.rollOffRoof = o.rollOffRoof;
    g.shutterControl = o.shutterControl;
    g.port = port;
    if (service) {
        g.canPark = service->canPark();
        g.canFindHome = service->canFindHome();
        g.canSync = service->canSyncAzimuth();
        g.canSetShutter = service->canSetShutter();
        g.canSlave = service->canSlave();
        g.name = service->name();
        g.version = service->driverVersion();
    }
    return g;
}

json LivePage::state() const {
    dome::ObservatorySnapshot s = context_.observatory ? context_.observatory->watch().snapshot()
                                                       : dome::ObservatorySnapshot{};
    // A snapshot without a time would be dated 1970 on the page; the current time takes its place.
    if (s.time == dome::WallTime{}) s.time = WallClock::now();
    return snapshotJson(s, geometry());
}

PageReply LivePage::history(const std::string& minutesText) const {
    // No text means the last three hours. Anything else must be a whole number within the limits:
    // "0", "721" and "abc" all get the 400.
    int minutes = 180;
    if (!minutesText.empty()) {
        const auto v = host::parseIniInt(minutesText);
        if (!v || *v < 1 || *v > 720) return errorReply(400, "minutes takes a whole number from 1 to 720");
        minutes = *v;
    }
    return jsonReply(200, history_.since(minutes, WallClock::now()));
}

namespace {

// One checked command, ready to run. command() fills it by action and then runs, times and records
// it in one place. `run` may refer to locals of command(), so it must not outlive that call.
struct Asked {
    std::string member;  // the service's name of it
    std::string what;    // in the event log: "goto 120.00"
    std::string done;    // what the page is told when it was done
    std::function<dome::Outcome()> run;
};

// Empty when the member is missing, is not a JSON number (the text "120" is refused) or is not
// finite. The range is not looked at: 400 passes and is left for the service to judge.
std::optional<double> azimuthOf(const json& body) {
    const auto a = body.find("azimuth");
    if (a == body.end() || !a->is_number()) return std::nullopt;
    const double v = a->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

PageReply LivePage::command(const std::string& body, const std::string& remoteAddress) {
    if (!context_.observatory) return errorReply(500, "no dome is served");
    // With exceptions switched off, a body that does not parse gives a discarded value, tested on
    // the next line. Requests refused up to the end of the action list return before the watchdog
    // is told and before anything is logged.
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return errorReply(400, "the request body is not a JSON object");
    const auto actionAt = request.find("action");
    if (actionAt == request.end() || !actionAt->is_string())
        return errorReply(400, "no \"action\": goto, open, close, park, unpark, home, sync, abort or follow");
    const std::string action = actionAt->get<std::string>();
    dome::Observatory& o = *context_.observatory;
    dome::DomeService& s = o.service();
    // Only the wording depends on this: a dome that can find its home has a "shutter", otherwise
    // the texts speak of a "roof".
    const char* const cover = s.canFindHome() ? "shutter" : "roof";

    Asked asked;
    // Filled by the unpark action while it runs, as its success text is known only then. It lives
    // out here because the lambda holds a reference to it.
    std::string unparkText;
    if (action == "goto" || action == "sync") {
        const auto azimuth = azimuthOf(request);
        if (!azimuth) return errorReply(400, action + " takes \"azimuth\": a number of degrees");
        const double a = *azimuth;
        if (action == "goto") {
            // The texts carry the rounded number, the service gets the exact one: for 120.004 the
            // log says "goto 120.00" and slewToAzimuth() receives 120.004.
            asked = {"slewtoazimuth", "goto " + degrees(a), "the dome turns to " + degrees(a),
                     [&s, a] { return s.slewToAzimuth(a); }};
        } else {
            asked = {"synctoazimuth", "sync to " + degrees(a), "the dome's azimuth is now " + degrees(a),
                     [&s, a] { return s.syncToAzimuth(a); }};
        }
    } else if (action == "follow") {
        const auto on = request.find("on");
        // Only a JSON true or false will do; 1 or "true" is refused, so that a wrong type is never
        // read as an order to move.
        if (on == request.end() || !on->is_boolean()) return errorReply(400, "follow takes \"on\": true or false");
        const bool want = on->get<bool>();
        asked = {"slaved", want ? "follow the telescope" : "stop following",
                 want ? "the dome follows the telescope" : "the dome no longer follows the telescope",
                 [&s, want] { return s.setSlaved(want); }};
    } else if (action == "open") {
        asked = {"openshutter", std::string("open the ") + cover, std::string("the ") + cover + " opens",
                 [&s] { return s.openShutter(); }};
    } else if (action == "close") {
        asked = {"closeshutter", std::string("close the ") + cover, std::string("the ") + cover + " closes",
                 [&s] { return s.closeShutter(); }};
    } else if (action == "park") {
        asked = {"park", "park", "the dome goes to its park position", [&s] { return s.park(); }};
    } else if (action == "unpark") {
        // Goes through the observatory and not the service, as the one action here that does, and
        // its result also carries a text. The cast keeps just the outcome part, so that all
        // actions return the same type.
        asked = {"unpark", "unpark", "", [&o, &unparkText] {
                     dome::Result<std::string> r = o.unpark();
                     if (r.ok()) unparkText = r.value;
                     return static_cast<dome::Outcome>(r);
                 }};
    } else if (action == "home") {
        asked = {"findhome", "find home", "the dome looks for its home position", [&s] { return s.findHome(); }};
    } else if (action == "abort") {
        asked = {"abortslew", "abort", "the dome was stopped", [&s] { return s.abortSlew(); }};
    } else {
        return errorReply(400, "no such action \"" + action +
                                   "\": goto, open, close, park, unpark, home, sync, abort or follow");
    }

    // A person's command: it counts for the client watchdog.
    o.clientRequest();
    // Measured on the steady clock, so that setting the system time during a slow command cannot
    // falsify the duration.
    const auto began = SteadyClock::now();
    const dome::Outcome outcome = asked.run();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);

    // Success and failure are both recorded, a failure as a warning. The record reaches open pages
    // as a "log" event through the subscription made in the constructor.
    dome::EventRecord r;
    r.level = outcome.ok() ? dome::EventLevel::Info : dome::EventLevel::Warning;
    r.kind = dome::EventKind::Command;
    r.text = "the live page: " + asked.what;
    r.client = dome::EventClient{remoteAddress, ""};
    r.member = asked.member;
    // The context may supply its own way to label a failure; without one the plain name of its
    // kind is used.
    const std::string label = outcome.ok() ? std::string()
                              : context_.failureLabel ? context_.failureLabel(outcome)
                                                      : std::string(dome::failureName(outcome.kind));
    r.outcome = outcome.ok() ? "ok" : "error " + label + ": " + outcome.message;
    r.duration = took;
    o.record(std::move(r));

    // A command the dome refused is still answered with 200 and "ok": false. The 400 replies above
    // are for requests that could not be understood at all.
    if (!outcome.ok()) return jsonReply(200, {{"ok", false}, {"error", outcome.message}});
    return jsonReply(200, {{"ok", true}, {"text", action == "unpark" ? unparkText : asked.done}});
}

// ---- the stream ------------------------------------------------------------------------

void LivePage::addStream(std::shared_ptr<http::EventStream> stream) {
    // State and recent records are gathered before the lock is taken, so that reading settings and
    // building JSON does not hold up events for the other streams.
    const std::string first = state().dump();
    std::vector<dome::EventRecord> recent;
    if (context_.observatory) recent = context_.observatory->events().recent(config_.initialLog);
    std::lock_guard<std::mutex> lock(streamsMutex_);
    Stream s{std::move(stream), 0};
    // The state is queued first and the log records after it. The stream joins the list only at
    // the end, under the lock that broadcast() and onRecord() also take, so neither can slip an
    // event in before these.
    s.stream->send("state", first);
    for (const dome::EventRecord& r : recent) {
        s.stream->send("log", recordJson(r).dump());
        s.lastLog = r.seq;
    }
    // Records made since recent() was read are handed on by onRecord.
    if (recent.empty() && context_.observatory) s.lastLog = 0;
    streams_.push_back(std::move(s));
}

std::size_t LivePage::streamCount() const {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    // A stream that has closed is still counted until the next broadcast() finds its send refused
    // and removes it.
    return streams_.size();
}

void LivePage::onRecord(const dome::EventRecord& r) {
    // Turned into text once, for all streams, and before the lock is taken.
    const std::string data = recordJson(r).dump();
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (Stream& s : streams_) {
        // Sent already among the first records of this stream.
        if (r.seq != 0 && r.seq <= s.lastLog) continue;
        // A refused send is ignored here; removing closed streams is left to broadcast(). A record
        // numbered 0 is sent to everyone and does not move lastLog. With lastLog at 41, record 41
        // is skipped and 42 is sent.
        s.stream->send("log", data);
        if (r.seq != 0) s.lastLog = r.seq;
    }
}

void LivePage::broadcast(const std::string& data) {
    std::lock_guard<std::mutex> lock(streamsMutex_);
    // Sends and tidies up in one pass: the condition runs once per stream, and a stream whose send
    // returns false has closed and is erased. The lock is held throughout, which is acceptable
    // because a send only queues and does not wait for the client.
    std::erase_if(streams_, [&](Stream& s) { return !s.stream->send("state", data); });
}

void LivePage::feed() {
    if (!context_.observatory) return;
    const dome::StateWatch& watch = context_.observatory->watch();
    // Starting at 0 makes any other sequence number count as a change, and the start value of
    // lastSent makes the heartbeat due at once, so the first round sends a state either way.
    std::uint64_t seen = 0;
    auto lastSent = SteadyClock::now() - config_.heartbeat;
    std::unique_lock<std::mutex> lock(feedMutex_);
    while (!stopping_) {
        // The mutex is released during the wait on the watch and during the sending, so that the
        // destructor can set the flag. It is held again wherever stopping_ is read, the loop's
        // condition included.
        lock.unlock();
        // The watch wakes this thread at a change; the wait is short so
        // that the page's end is seen soon.
        const auto until = SteadyClock::now() + std::chrono::milliseconds(100);
        const std::uint64_t seq = watch.waitForChange(seen, until);
        const bool changed = seq != seen;
        if (!changed) {
            // A watch that has stopped answers at once: wait out the time.
            lock.lock();
            feedWake_.wait_until(lock, until, [&] { return stopping_; });
            if (stopping_) break;
            lock.unlock();
        }
        const auto now = SteadyClock::now();
        bool sent = false;
        if (changed || now - lastSent >= config_.heartbeat) {
            if (changed && now - lastSent < config_.coalesce) {
                // Close behind the last one: the newest state goes out when
                // the coalescing time is up.
                lock.lock();
                // With a coalescing time of 200 ms, a change seen 50 ms after the last send waits
                // the other 150 ms. A burst of changes thus costs one message per interval, and
                // the wait still ends early when the page is stopping.
                feedWake_.wait_until(lock, lastSent + config_.coalesce, [&] { return stopping_; });
                if (stopping_) break;
                lock.unlock();
            }
            const dome::ObservatorySnapshot snap = watch.snapshot();
            // Taken from the snapshot and not from the wait above: if the watch woke at 7 and
            // reached 9 during the coalescing time, 9 is what goes out, and 8 and 9 do not cause
            // another send.
            seen = snap.seq;
            const json j = snapshotJson(snap.time == dome::WallTime{} ? dome::ObservatorySnapshot{} : snap, geometry());
            broadcast(j.dump());
            lastSent = SteadyClock::now();
            sent = true;
            // On a heartbeat the snapshot may be the one offered before; offer() refuses it if its
            // time has not moved on.
            history_.offer(sampleOf(snap));
        }
        if (!sent) {
            // A sample every few seconds even while nothing changes.
            dome::ObservatorySnapshot snap = watch.snapshot();
            if (snap.seq != 0) {
                // Stamped with the current time, since offer() would refuse an unchanged snapshot
                // under its old time. This happens about every 100 ms in a quiet period; offer()
                // thins it to the configured spacing.
                snap.time = WallClock::now();
                history_.offer(sampleOf(snap));
            }
        }
        lock.lock();
    }
}

// ---- routes ------------------------------------------------------------------------------

std::shared_ptr<LivePage> LivePage::install(ServeContext& context, http::Server& server, LiveConfig config) {
    // To be called before the server listens, as routes must be. The handlers for state, history,
    // events and commands each hold a shared pointer, so the page lives as long as those routes,
    // even if the caller drops the result.
    auto page = std::make_shared<LivePage>(context, config);

    // Makes a handler for one file of the page. The name is captured by value because the handler
    // runs long after this call has returned. Refusals are plain text here, while the routes under
    // /live/api answer in JSON.
    auto asset = [](const std::string& name) {
        return [name](const http::Request& req, http::Response& res) {
            if (std::string why = SetupPages::refusal(req, false); !why.empty())
                return send(res, {403, why, "text/plain"});
            const WebAsset* a = findWebAsset(name);
            if (!a) return send(res, {404, "no such file", "text/plain"});
            send(res, {200, a->body, a->contentType});
        };
    };
    server.route("GET", "/", asset("live.html"));
    server.route("GET", "/live", asset("live.html"));
    server.route("GET", "/live/assets/live.js", asset("live.js"));
    server.route("GET", "/live/assets/live.css", asset("live.css"));

    // Reads answer at once on the IO thread: they take short locks only.
    server.route("GET", "/live/api/state", [page](const http::Request& req, http::Response& res) {
        if (std::string why = SetupPages::refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
        send(res, jsonReply(200, page->state()));
    });
    server.route("GET", "/live/api/history", [page](const http::Request& req, http::Response& res) {
        if (std::string why = SetupPages::refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
        // A missing parameter is passed on as an empty text, which history() takes for its default
        // span.
        const auto minutes = req.queryParameter("minutes");
        send(res, page->history(minutes.value_or("")));
    });
    server.route("GET", "/live/api/events", [page](const http::Request& req, http::Response& res) {
        if (std::string why = SetupPages::refusal(req, false); !why.empty()) return send(res, errorReply(403, why));
        // An accepted stream does not pass through send(), so its headers are set here, before
        // openStream(). The refusal above comes first, while an ordinary reply is still possible.
        liveHeaders(res, true);
        // The callback holds the page weakly, so a stream about to open does not keep it alive. If
        // the page has gone by then, the stream is closed at once and not left open with nobody to
        // feed it.
        std::weak_ptr<LivePage> weak = page;
        res.openStream([weak](std::shared_ptr<http::EventStream> stream) {
            if (auto p = weak.lock()) p->addStream(std::move(stream));
            else stream->close();
        });
    });

    // Commands wait for the driver: on the workers; the stop and the close
    // may take the ones kept for urgent requests.
    http::RouteOptions commands;
    commands.run = http::Run::OnWorker;
    // Looks into the body before the handler does, so it must put up with anything: a body that
    // does not parse is no object and simply not urgent, and command() later answers it with a
    // 400. Opening is not urgent; only "abort" and "close" are.
    commands.urgent = [](const http::Request& req) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return false;
        const auto a = body.find("action");
        return a != body.end() && a->is_string() && (*a == "abort" || *a == "close");
    };
    commands.busy = [](const http::Request&, http::Response& res, std::size_t busy) {
        // Has the shape of a failed command, "ok": false with an "error", so the page can show it
        // the same way; the status 503 and the Retry-After of one second tell other clients to
        // come back.
        send(res, jsonReply(503, {{"ok", false},
                                  {"error", "the server is busy with " + std::to_string(busy) +
                                                " other requests; try again"}}));
        res.setHeader("Retry-After", "1");
    };
    server.route(
        "POST", "/live/api/command",
        [page](const http::Request& req, http::Response& res) {
            // The one route that passes true to refusal(); the reading routes pass false. The
            // check comes before the command is even parsed, so a refused request neither moves
            // the dome nor appears in its log.
            if (std::string why = SetupPages::refusal(req, true); !why.empty())
                return send(res, errorReply(403, why));
            send(res, page->command(req.body, req.remoteAddress));
        },
        commands);
    return page;
}

void installLivePage(ServeContext& context) {
    // Without a server or an observatory no route is added. The returned pointer can be dropped,
    // as the routes keep the page alive.
    if (context.http && context.observatory) LivePage::install(context, *context.http);
}

}  // namespace rotunda::pages
