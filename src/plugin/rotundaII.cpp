// rotundaII.cpp - CRotunda: state, azimuth/tick geometry, request frames and
// the reply reader, connection and status polling, motion and completion.
//
// Every exchange builds its request in one 16-byte buffer on the stack and
// reads the reply back into the same buffer; nothing is allocated per
// exchange.
#include "plugin/rotundaII.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "plugin/host_interfaces.h"

namespace {

using Buffer = unsigned char[rotunda::FrameBufferSize];

// Firmware refusal of the debounce and parked-charging commands.
constexpr int ResultFirmwareTooOld = rotunda::profile::ResultFirmwareTooOld;
// Connection results.
constexpr int ResultNoPort = rotunda::profile::ResultPortFailed;
constexpr int ResultNoController = rotunda::profile::ResultConnectFailed;
constexpr int ResultCommandFailed = rotunda::profile::ResultControllerFailed;

constexpr double FullTurn = 360.0;
// Above 2^53 a double no longer holds every whole number.
constexpr double MaxExactTicks = 9007199254740992.0;

// Builds 01 len cmd payload... checksum in `frame`; returns the frame size.
int buildRequest(unsigned char* frame, std::uint8_t command, std::initializer_list<std::uint8_t> payload) {
    const int length = static_cast<int>(payload.size()) + 2;
    frame[0] = rotunda::StartByte;
    frame[1] = static_cast<unsigned char>(length);
    frame[2] = command;
    int at = 3;
    for (std::uint8_t b : payload) frame[at++] = b;
    frame[at] = static_cast<unsigned char>(CRotunda::checksum_RotundaII(frame, length + 1));
    return length + 2;
}

// High byte of a tick value: the low 8 bits of value / 256 (truncated
// toward zero), so that -1 travels as 00 FF.
std::uint8_t highByte(int value) { return static_cast<std::uint8_t>((value / 256) & 0xFF); }
std::uint8_t lowByte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

// Brings a finite azimuth into [0, 360) with the same result as stepping by
// whole turns (add 360 while negative, then subtract 360 while >= 360): the
// remainder is exact, and only the final step into range can round (a tiny
// negative value becomes 360 - eps, which rounds to 360 and so to 0).
// Values already in range, -0.0 included, are returned untouched.
double normaliseDegrees(double degrees) {
    if (degrees >= 0.0 && degrees < FullTurn) return degrees;
    double r = std::fmod(degrees, FullTurn);
    if (r == 0.0) return 0.0;
    if (r < 0.0) {
        r += FullTurn;
        if (r >= FullTurn) r -= FullTurn;
    }
    return r;
}

// Wraps a whole tick count held in a double into 0 ... n inclusive, as
// subtracting n while above n and then adding n while below 0 would: a
// positive multiple of n gives n, a negative multiple gives 0.
double wrapTicks(double ticks, double n) {
    if (ticks > n) {
        double r = std::fmod(ticks, n);
        return r == 0.0 ? n : r;
    }
    if (ticks < 0.0) {
        double r = std::fmod(ticks, n);
        return r < 0.0 ? r + n : 0.0;
    }
    return ticks;
}

}  // namespace

CRotunda::CRotunda() = default;
CRotunda::~CRotunda() = default;

// ---------------------------------------------------------------------------
// Accessors with a controller side
// ---------------------------------------------------------------------------

int CRotunda::setNbTicksPerRev(unsigned int count) {
    // The count travels in a 16-bit field: a larger one would reach the
    // controller as another count than the driver computes with.
    if (count > rotunda::MaxTicksPerRev) return rotunda::ResultInvalidArgument;
    nbTicksPerRev = count == 0 ? 360 : static_cast<int>(count);
    if (!connected) return 0;
    return SetTicksPerCount_RotundaII(nbTicksPerRev);
}

int CRotunda::setParkAz(unsigned int flag, double degrees) {
    parkAz = degrees;
    if (!connected) return 0;
    parkBeforeCloseShutter = flag != 0;
    // "No park position" is not an azimuth: sent as one it would make tick
    // 359 the park position, which parked charging then carries.
    if (degrees == rotunda::NoParkAzimuth) return 0;
    unsigned int direction = 0;
    int ticks = 0;
    int r = AzToTicks(degrees, direction, ticks);
    if (r != 0) return r;  // no tick position for a non-finite azimuth: nothing sent
    parkTicks = ticks;
    return SetPark_RotundaII_Ticks(parkBeforeCloseShutter ? 1u : 0u, parkTicks);
}

int CRotunda::setDebounceTime(int milliseconds) {
    // The time travels in tens of milliseconds in one byte: anything else
    // would reach the controller as another time than the driver keeps.
    if (milliseconds < 0 || milliseconds > rotunda::MaxDebounceMs) return rotunda::ResultInvalidArgument;
    if (!connected) {
        debounceTime = milliseconds;
        return 0;
    }
    if (firmwareIntValue < rotunda::FirmwareGate) return ResultFirmwareTooOld;
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdSetDebounce,
                            {static_cast<std::uint8_t>((milliseconds / 10) & 0xFF)});
    if (!writeRequest(frame, size, WriteCheck::Result)) return ResultCommandFailed;
    if (int r = readReply(frame, rotunda::CmdSetDebounce); r != 0) return r;
    debounceTime = milliseconds;
    return 0;
}

int CRotunda::setParkedCharging(bool value) {
    parkedCharging = value;
    if (!connected) return 0;
    if (firmwareIntValue < rotunda::FirmwareGate) return ResultFirmwareTooOld;
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdSetParkedCharging,
                            {static_cast<std::uint8_t>(value ? 1 : 0), highByte(parkTicks), lowByte(parkTicks)});
    if (!writeRequest(frame, size, WriteCheck::Result)) return ResultCommandFailed;
    if (int r = readReply(frame, rotunda::CmdSetParkedCharging); r != 0) return r;
    parkedCharging = value;
    return 0;
}

// ---------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------

int CRotunda::AzToTicks(double azimuth, unsigned int& direction, int& ticks) const {
    if (!std::isfinite(azimuth) || !std::isfinite(homeAz) || !std::isfinite(syncOffset))
        return rotunda::ResultInvalidArgument;
    const double n = static_cast<double>(nbTicksPerRev);
    double d = (azimuth - homeAz) - syncOffset;
    // Finite inputs can still overflow the difference.
    if (!std::isfinite(d)) return rotunda::ResultInvalidArgument;
    // So many turns away that a tick count is no longer a whole number (or
    // overflows): only the position within one turn means anything, and the
    // exact remainder gives it.
    if (!(std::fabs(n * d / 360.0) < MaxExactTicks)) d = std::fmod(d, FullTurn);
    // Rounded to the nearest tick, an exact half upwards.
    const double raw = std::floor(n * d / 360.0 + 0.5);
    // Wrapped in double, so a huge count never meets an int conversion.
    const double wrapped = wrapTicks(raw, n);

    // The shorter way round from the last known azimuth. Written so that a
    // NaN currentAz falls to the second branch and gives 2.
    unsigned int dir;
    if (azimuth > currentAz)
        dir = (azimuth - currentAz > 180.0) ? 2u : 1u;
    else
        dir = (currentAz - azimuth > 180.0) ? 1u : 2u;

    ticks = static_cast<int>(wrapped);
    direction = dir;
    return 0;
}

int CRotunda::TicksToAz(int ticks, double& azimuth) const {
    if (!std::isfinite(homeAz) || !std::isfinite(syncOffset)) return rotunda::ResultInvalidArgument;
    const double az = static_cast<double>(ticks) * 360.0 / static_cast<double>(nbTicksPerRev) + homeAz + syncOffset;
    if (!std::isfinite(az)) return rotunda::ResultInvalidArgument;
    azimuth = normaliseDegrees(az);
    return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

int CRotunda::checksum_RotundaII(const unsigned char* frame, int count) {
    if (count < 2) return 0;
    const int last = count - 1 < 14 ? count - 1 : 14;
    unsigned int sum = 0;
    for (int i = 1; i <= last; ++i) sum += frame[i];
    return static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(0x100 - (sum & 0xFF))));
}

void CRotunda::hexdump(const unsigned char* data, unsigned char* text, int count, int textSize) {
    if (!text || textSize <= 0) return;
    std::memset(text, 0, static_cast<std::size_t>(textSize));
    static const char digits[] = "0123456789ABCDEF";
    int at = 0;
    for (int i = 0; i < count && data; ++i) {
        if (textSize - at < 4) break;
        text[at] = static_cast<unsigned char>(digits[data[i] >> 4]);
        text[at + 1] = static_cast<unsigned char>(digits[data[i] & 0x0F]);
        text[at + 2] = ' ';
        text[at + 3] = '\0';
        at += 3;
    }
}

bool CRotunda::writeRequest(const unsigned char* frame, int size, WriteCheck check) {
    if (!serial) return false;
    // Whatever waits on the line now answers no request of ours: a reply
    // that came after its exchange gave up, or the rest of a damaged one.
    // Read as this request's reply it would leave every later request
    // reading the reply to the one before.
    serial->purge();
    const std::uint64_t count = static_cast<std::uint64_t>(size);
    std::uint64_t written = 0;
    const int result = serial->write(frame, count, written);
    serial->flush();
    switch (check) {
        case WriteCheck::ResultAndCount: return result == 0 && written == count;
        case WriteCheck::Count: return written == count;
        case WriteCheck::Result: break;
    }
    return result == 0;
}

int CRotunda::readReply(unsigned char* frame, std::uint8_t command) {
    if (int r = ReadResponse_RotundaII(frame); r != 0) return r;
    if (frame[2] == (command | rotunda::ReplyBit)) return 0;
    // A good frame that answers another request, most likely one whose
    // exchange gave up before it came: this request's own reply may be
    // right behind it. Treated like a damaged reply, so neither is left to
    // answer the next request.
    drainLine();
    return rotunda::ResultWrongReply;
}

int CRotunda::transact(unsigned char* frame, int size, WriteCheck check, std::uint8_t command) {
    if (!writeRequest(frame, size, check)) return rotunda::ResultNotWritten;
    return readReply(frame, command);
}

int CRotunda::ReadResponse_RotundaII(unsigned char* buffer) {
    std::memset(buffer, 0, 15);
    if (!serial) return rotunda::ResultNotWritten;
    const std::uint64_t timeout = rotunda::ReadTimeoutMs;
    std::uint64_t got = 0;

    // Hunt for the start byte; a line full of noise is given up on.
    int discarded = 0;
    for (;;) {
        got = 0;
        if (serial->read(buffer, 1, got, timeout) != 0 || got != 1) return rotunda::ResultNotWritten;
        if (buffer[0] == rotunda::StartByte) break;
        if (++discarded > rotunda::MaxNoiseBytes) return rotunda::ResultNotWritten;
    }

    got = 0;
    if (serial->read(buffer + 1, 1, got, timeout) != 0 || got != 1) return rotunda::ResultBadLength;
    const int length = buffer[1];
    if (length < rotunda::MinLength || length > rotunda::MaxLength) {
        drainLine();
        return rotunda::ResultBadLength;
    }

    got = 0;
    const std::uint64_t rest = static_cast<std::uint64_t>(length);
    if (serial->read(buffer + 2, rest, got, timeout) != 0 || got != rest) return rotunda::ResultShortReply;

    unsigned int sum = 0;
    for (int i = 1; i <= length + 1; ++i) sum += buffer[i];
    if ((sum & 0xFF) != 0) {
        drainLine();
        return rotunda::ResultBadChecksum;
    }
    return 0;
}

// A frame that went wrong may not have ended yet: at line speed the rest of
// it, and a reply behind it, can still be on the way. Left in the line they
// would answer the next request, a stale status looking like a fresh one.
// Discard what comes until the line has been quiet a while (a whole frame
// takes 8.3 ms at 19200 baud), within a bound on the bytes thrown away.
void CRotunda::drainLine() {
    unsigned char byte = 0;
    for (int i = 0; i < rotunda::MaxDrainBytes; ++i) {
        std::uint64_t got = 0;
        if (serial->read(&byte, 1, got, rotunda::QuietLineMs) != 0 || got != 1) return;
    }
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

int CRotunda::Abort_Azimuth_RotundaII() {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdAbortAzimuth, {});
    return transact(frame, size, WriteCheck::ResultAndCount, rotunda::CmdAbortAzimuth);
}

int CRotunda::Home_Azimuth_RotundaII() {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdFindHome, {});
    int r = transact(frame, size, WriteCheck::Result, rotunda::CmdFindHome);
    if (r == 0) syncOffset = 0.0;
    return r;
}

int CRotunda::Goto_Azimuth_RotundaII(int direction, int ticks) {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdGoto,
                            {static_cast<std::uint8_t>(direction & 0xFF), highByte(ticks), lowByte(ticks)});
    int r = transact(frame, size, WriteCheck::Count, rotunda::CmdGoto);
    if (r == 0) parked = false;
    return r;
}

int CRotunda::Goto_Azimuth_RotundaII(double azimuth) {
    unsigned int direction = 0;
    int ticks = 0;
    int r = AzToTicks(azimuth, direction, ticks);
    if (r != 0) return r;
    return Goto_Azimuth_RotundaII(static_cast<int>(direction), ticks);
}

int CRotunda::SyncMode_RotundaII() {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdSyncMode, {});
    return transact(frame, size, WriteCheck::Result, rotunda::CmdSyncMode);
}

int CRotunda::SetTicksPerCount_RotundaII(int ticks) {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdSetTicksPerRev, {highByte(ticks), lowByte(ticks)});
    int r = transact(frame, size, WriteCheck::Result, rotunda::CmdSetTicksPerRev);
    // The geometry needs a positive count: 0 stands for 360, and a count
    // the 16-bit field cannot carry (negative or above 65535) leaves the
    // previous one.
    if (r == 0 && ticks >= 0 && ticks <= static_cast<int>(rotunda::MaxTicksPerRev))
        nbTicksPerRev = ticks == 0 ? 360 : ticks;
    return r;
}

int CRotunda::SetPark_RotundaII_Ticks(unsigned int flag, int ticks) {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdSetPark,
                            {static_cast<std::uint8_t>(flag & 0xFF), highByte(ticks), lowByte(ticks)});
    int r = transact(frame, size, WriteCheck::Result, rotunda::CmdSetPark);
    if (r == 0) parkBeforeCloseShutter = flag != 0;
    return r;
}

int CRotunda::sendShutter(std::uint8_t code) {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdShutter, {code});
    return transact(frame, size, WriteCheck::Result, rotunda::CmdShutter);
}

int CRotunda::Open_Shutter_RotundaII() { return sendShutter(rotunda::ShutterOpen); }
int CRotunda::Open_Upper_Shutter_Only_RotundaII() { return sendShutter(rotunda::ShutterOpenUpperOnly); }
int CRotunda::Close_Shutter_RotundaII() { return sendShutter(rotunda::ShutterClose); }
int CRotunda::Exit_Shutter_RotundaII() { return sendShutter(rotunda::ShutterExit); }
int CRotunda::Abort_Shutter_RotundaII() { return sendShutter(rotunda::ShutterAbort); }

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

int CRotunda::openPort(const char* name) {
    const std::uint64_t baud = rotunda::ConnectBaudRate;
    const SerialPortInterface::Parity parity = SerialPortInterface::ParityNone;
    return serial->open(name, baud, parity, nullptr);
}

int CRotunda::Connect(const char* name) {
    if (!serial) return ResultNoPort;
    if (!name) name = "";
    portName.clear();
    if (openPort(name) != 0) {
        connected = false;
        return ResultNoPort;
    }
    connected = true;
    portName = name;
    serial->purge();

    auto fail = [this] {
        serial->close();
        connected = false;
        return ResultNoController;
    };
    if (Init_Communication() != 0) return fail();
    if (nbTicksPerRev != 0 && SetTicksPerCount_RotundaII(nbTicksPerRev) != 0) return fail();
    if (parkAz != -1.0 && setParkAz(parkBeforeCloseShutter ? 1u : 0u, parkAz) != 0) return fail();
    setDebounceTime(debounceTime);  // an old firmware's refusal does not fail the link

    SH_Status shutter;
    AZ_Status azimuth;
    int position = 0, homeTicks = 0;
    if (Status_RotundaII(shutter, azimuth, position, homeTicks) != 0) return fail();
    // Parked is what the controller shows now, not what an earlier link or
    // the construction assumed: the dome may have been moved meanwhile, or
    // be parked already after a restart.
    parked = restsAtPark(azimuth, position);
    return 0;
}

int CRotunda::Init_Communication() {
    Buffer frame;
    int size = buildRequest(frame, rotunda::CmdInit, {});
    if (transact(frame, size, WriteCheck::ResultAndCount, rotunda::CmdInit) != 0) return ResultCommandFailed;
    firmwareIntValue = frame[3];
    // "2." and the firmware byte in decimal (0..255).
    char text[8] = {'2', '.'};
    int at = 2;
    const int v = firmwareIntValue;
    if (v >= 100) text[at++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[at++] = static_cast<char>('0' + (v / 10) % 10);
    text[at++] = static_cast<char>('0' + v % 10);
    text[at] = '\0';
    std::memset(firmwareVersion, 0, sizeof firmwareVersion);
    std::memcpy(firmwareVersion, text, static_cast<std::size_t>(at));
    return 0;
}

int CRotunda::reConnect() {
    if (!serial) {
        connected = false;
        return ResultNoPort;
    }
    serial->purge();
    serial->close();
    if (openPort(portName.c_str()) != 0) {
        connected = false;
        return ResultNoPort;
    }
    serial->purge();
    int result = 0;
    if (Init_Communication() != 0) {
        serial->close();
        connected = false;
        result = ResultNoController;
    }
    setParkedCharging(parkedCharging);
    return result;
}

void CRotunda::Disconnect() {
    if (connected && serial) {
        Exit_Shutter_RotundaII();
        serial->purge();
        serial->close();
    }
    connected = false;
}

int CRotunda::Status_RotundaII(SH_Status& shutter, AZ_Status& azimuth, int& position, int& homeTicks) {
    if (!serial) {
        connected = false;
        return ResultCommandFailed;
    }
    // Outcome of the latest reconnection in this poll: -1 none yet, else its
    // result. A successful reconnection leaves the port open and the
    // controller initialised.
    int lastReconnect = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Buffer frame;
        int size = buildRequest(frame, rotunda::CmdStatus, {});
        if (writeRequest(frame, size, WriteCheck::Result) && ReadResponse_RotundaII(frame) == 0) {
            // The controller answers on a port that a reconnection opened
            // and initialised: the connection is up again, whatever the
            // reply says.
            if (lastReconnect == 0) connected = true;
            if (frame[2] != (rotunda::CmdStatus | rotunda::ReplyBit)) {
                // Another request's reply; its own may follow. No retry.
                drainLine();
                return ResultCommandFailed;
            }
            shutter = static_cast<SH_Status>(frame[3]);
            azimuth = static_cast<AZ_Status>(frame[4]);
            position = (frame[5] << 8) | frame[6];
            homeTicks = (frame[7] << 8) | frame[8];
            // A geometry that cannot place the ticks keeps the last azimuth.
            double az = 0.0;
            if (TicksToAz(position, az) == 0) currentAz = az;
            return 0;
        }
        lastReconnect = reConnect();
        if (lastReconnect != 0) connected = false;
    }
    connected = false;
    // A last reconnection that succeeded left the port open: close it, so
    // that no port stays open while the controller counts as disconnected.
    if (lastReconnect == 0) {
        serial->purge();
        serial->close();
    }
    return ResultCommandFailed;
}

void CRotunda::getFirmwareVersion(char* destination, int size) const {
    if (!destination || size <= 0) return;
    std::strncpy(destination, firmwareVersion, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// Motion and completion
// ---------------------------------------------------------------------------

int CRotunda::Park_RotundaII() {
    // -1 is "no park position", not an azimuth: a dome sent there would
    // turn to 359 degrees and report itself parked.
    if (parkAz == rotunda::NoParkAzimuth) return rotunda::ResultInvalidArgument;
    return Goto_Azimuth_RotundaII(parkAz);
}

int CRotunda::Unpark() {
    parked = false;
    return 0;
}

int CRotunda::Sync_Dome(double azimuth) {
    if (!std::isfinite(azimuth) || !std::isfinite(homeAz) || !std::isfinite(syncOffset))
        return rotunda::ResultInvalidArgument;
    const double fromHome = azimuth - homeAz;
    if (!std::isfinite(fromHome)) return rotunda::ResultInvalidArgument;

    int r = SyncMode_RotundaII();
    if (r != 0) return r;

    const double a = normaliseDegrees(fromHome);
    // One tick in degrees, as the controller's single-precision figure.
    const double step = static_cast<double>(360.0f / static_cast<float>(nbTicksPerRev));
    // Ticks from the synced azimuth forward to home, halves away from zero,
    // kept within one turn.
    double t = std::round((360.0 - a) / step);
    const double n = static_cast<double>(nbTicksPerRev);
    if (!(t >= 0.0)) t = 0.0;
    if (t > n) t = n;
    r = SetPark_RotundaII_Ticks(parkBeforeCloseShutter ? 1u : 0u, static_cast<int>(t));
    if (r != 0) return r;
    syncOffset = a;
    return 0;
}

int CRotunda::pollStatus(Polled& polled) {
    return Status_RotundaII(polled.shutter, polled.azimuth, polled.position, polled.homeTicks);
}

namespace {
bool azimuthFinished(AZ_Status s) { return s == AZ_STOPPED || s == AZ_AT_HOME; }
}  // namespace

// The controller stops on the tick it was sent to; one tick either way is
// as close as the encoder can tell. Compared around the turn, so that the
// tick of N (an azimuth a hair below tick 0) meets position 0.
bool CRotunda::atAzimuth(int position, double azimuth) const {
    unsigned int direction = 0;
    int target = 0;
    if (AzToTicks(azimuth, direction, target) != 0) return false;
    const long long n = nbTicksPerRev;
    long long apart = (static_cast<long long>(position) - target) % n;
    if (apart < 0) apart += n;
    return apart <= 1 || n - apart <= 1;
}

bool CRotunda::restsAtPark(AZ_Status azimuth, int position) const {
    if (parkAz == rotunda::NoParkAzimuth) return false;
    return azimuthFinished(azimuth) && atAzimuth(position, parkAz);
}

int CRotunda::IsGoToComplete(bool& complete) {
    Polled p;
    if (int r = pollStatus(p); r != 0) return r;
    complete = azimuthFinished(p.azimuth);
    return 0;
}

int CRotunda::IsOpenComplete(bool& complete) {
    Polled p;
    if (int r = pollStatus(p); r != 0) return r;
    complete = p.shutter == SH_OPEN;
    return 0;
}

int CRotunda::IsCloseComplete(bool& complete) {
    Polled p;
    if (int r = pollStatus(p); r != 0) return r;
    complete = p.shutter == SH_CLOSED;
    return 0;
}

int CRotunda::IsParkComplete(bool& complete) {
    Polled p;
    if (int r = pollStatus(p); r != 0) return r;
    // A finished motion is not a park: an aborted park, or any goto, ends
    // at rest too, and would read as parked wherever it stopped.
    complete = restsAtPark(p.azimuth, p.position);
    if (complete) parked = true;
    return 0;
}

int CRotunda::IsUnparkComplete(bool& complete) {
    if (!connected) return 3;
    complete = !parked;
    return 0;
}

int CRotunda::IsFindHomeComplete(bool& complete) {
    Polled p;
    if (int r = pollStatus(p); r != 0) return r;
    if (!azimuthFinished(p.azimuth)) {
        complete = false;
        return p.azimuth == AZ_HOME_ERROR ? ResultCommandFailed : 0;
    }
    if (calibrating) finishCalibration(p.homeTicks);
    complete = true;
    return 0;
}

void CRotunda::finishCalibration(int homeTicks) {
    // The second homing measured one revolution.
    const int n = homeTicks == 0 ? 360 : homeTicks;
    nbTicksPerRev = n;
    if (connected) SetTicksPerCount_RotundaII(n);
    SyncMode_RotundaII();
    SetPark_RotundaII_Ticks(parkBeforeCloseShutter ? 1u : 0u, rotunda::CalibrationTicks);
    Goto_Azimuth_RotundaII(rotunda::profile::CalReturnDirection, rotunda::profile::CalReturnTicks);
    double az = 0.0;
    if (TicksToAz(rotunda::profile::CalReturnTicks, az) == 0) currentAz = az;
    calibrating = false;
}
