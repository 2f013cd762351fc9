// rotundaII.h - CRotunda, the Rotunda II dome controller: its state, the
// azimuth/tick geometry, the framed serial protocol, the connection and the
// motion and completion operations.
//
// CRotunda knows nothing of the host beyond the serial-port service it is
// given; it takes no lock and counts on one call at a time.
//
// The frame layout, the command codes and the status reply are those of
// protocol/frame.h.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/driver_profile.h"
#include "protocol/frame.h"

class SerialPortInterface;

// Shutter state byte of the status reply, kept as received.
enum SH_Status : std::uint8_t {
    SH_CLOSED = 0,
    SH_OPEN = 2,
};

// Azimuth motor state byte of the status reply, kept as received.
enum AZ_Status : std::uint8_t {
    AZ_STOPPED = 1,      // motion finished
    AZ_AT_HOME = 4,      // motion finished at the home sensor
    AZ_HOME_ERROR = 5,   // homing failed
};

namespace rotunda {

// The wire format's codes and limits under the names the controller uses.
inline constexpr std::uint8_t CmdAbortAzimuth = protocol::code(protocol::Command::AbortAzimuth);
inline constexpr std::uint8_t CmdFindHome = protocol::code(protocol::Command::FindHome);
inline constexpr std::uint8_t CmdGoto = protocol::code(protocol::Command::Goto);
inline constexpr std::uint8_t CmdShutter = protocol::code(protocol::Command::Shutter);
inline constexpr std::uint8_t CmdStatus = protocol::code(protocol::Command::Status);
inline constexpr std::uint8_t CmdSyncMode = protocol::code(protocol::Command::SyncMode);
inline constexpr std::uint8_t CmdSetTicksPerRev = protocol::code(protocol::Command::SetTicksPerRev);
inline constexpr std::uint8_t CmdInit = protocol::code(protocol::Command::Init);
inline constexpr std::uint8_t CmdSetPark = protocol::code(protocol::Command::SetPark);
inline constexpr std::uint8_t CmdSetDebounce = protocol::code(protocol::Command::SetDebounce);
inline constexpr std::uint8_t CmdSetParkedCharging = protocol::code(protocol::Command::SetParkedCharging);
inline constexpr std::uint8_t ReplyBit = protocol::ReplyBit;

// Sub-codes of the shutter command.
inline constexpr std::uint8_t ShutterOpen = protocol::code(protocol::ShutterCode::Open);
inline constexpr std::uint8_t ShutterOpenUpperOnly = protocol::code(protocol::ShutterCode::OpenUpperOnly);
inline constexpr std::uint8_t ShutterClose = protocol::code(protocol::ShutterCode::Close);
inline constexpr std::uint8_t ShutterExit = protocol::code(protocol::ShutterCode::Exit);
inline constexpr std::uint8_t ShutterAbort = protocol::code(protocol::ShutterCode::Abort);

inline constexpr std::uint8_t StartByte = protocol::StartByte;
inline constexpr int FrameBufferSize = static_cast<int>(protocol::MaxFrameSize);  // the longest frame
inline constexpr int MinLength = protocol::MinLength;
inline constexpr int MaxLength = protocol::MaxLength;
constexpr std::uint64_t ReadTimeoutMs = 5000;
constexpr std::uint64_t ConnectBaudRate = 19200;
// Non-start bytes the reply reader discards before it gives up.
constexpr int MaxNoiseBytes = 64;
// After a damaged reply: how long the line must stay quiet, and how many
// bytes at most are discarded, before the next request goes out.
constexpr std::uint64_t QuietLineMs = 20;
constexpr int MaxDrainBytes = 64;
constexpr int FirmwareGate = 4;         // debounce and parked charging need this
constexpr int CalibrationTicks = profile::CalibrationTicks;
constexpr unsigned int MaxTicksPerRev = profile::MaxTicksPerRev;  // the 16-bit field of the ticks command
constexpr int MaxDebounceMs = profile::MaxDebounceMs;             // 255 tens of milliseconds

// Controller result codes besides 0.
constexpr int ResultNotWritten = 1;      // request not written, or no start byte
constexpr int ResultWrongReply = 2;      // checksum-valid reply to another command
constexpr int ResultBadLength = -2;
constexpr int ResultShortReply = -3;
constexpr int ResultBadChecksum = -4;
// The park azimuth that means no park position is set.
constexpr double NoParkAzimuth = profile::NoParkAzimuth;
constexpr int ResultInvalidArgument = 4;  // a non-finite azimuth or geometry value, or no park position

}  // namespace rotunda

class CRotunda {
public:
    CRotunda();
    ~CRotunda();
    CRotunda(const CRotunda&) = delete;
    CRotunda& operator=(const CRotunda&) = delete;

    // --- service -----------------------------------------------------------
    void setSerial(SerialPortInterface* port) { serial = port; }

    // --- accessors ---------------------------------------------------------
    int getNbTicksPerRev() const { return nbTicksPerRev; }
    // 0 becomes 360; a count above 65535 is refused with
    // ResultInvalidArgument (the old count stays). While connected the
    // count is also sent to the controller, and the result is the push's.
    int setNbTicksPerRev(unsigned int count);
    double getHomeAz() const { return homeAz; }
    void setHomeAz(double degrees) { homeAz = degrees; }
    double getParkAz() const { return parkAz; }
    // Stores the park azimuth; while connected also the flag, and pushes
    // the park position. -1 ("no park position") is stored and not pushed:
    // it is no azimuth, and the park ticks keep their value.
    int setParkAz(unsigned int flag, double degrees);
    bool getCloseShutterBeforePark() const { return parkBeforeCloseShutter; }
    void setParkBeforeCloseShutter(bool value) { parkBeforeCloseShutter = value; }
    double getCurrentAz() const { return currentAz; }
    void setCurrentAz(double degrees) { currentAz = degrees; }
    void setCalibrating(bool value) { calibrating = value; }
    int getDebounceTime() const { return debounceTime; }
    // A time outside 0..2559 ms is refused with ResultInvalidArgument.
    int setDebounceTime(int milliseconds);
    bool getParkedCharging() const { return parkedCharging; }
    int setParkedCharging(bool value);
    int getFirmwareIntValue() const { return firmwareIntValue; }

    // Read-only views of the rest of the state.
    bool isConnected() const { return connected; }
    bool isParked() const { return parked; }
    bool isCalibrating() const { return calibrating; }
    double getSyncOffset() const { return syncOffset; }
    int getParkTicks() const { return parkTicks; }
    const std::string& getPortName() const { return portName; }

    // --- geometry ----------------------------------------------------------
    // Tick position of an azimuth and the shorter direction to it from
    // currentAz (1 increasing, 2 decreasing). Returns 0, or
    // ResultInvalidArgument (outputs untouched) when the azimuth, homeAz or
    // syncOffset is not finite.
    int AzToTicks(double azimuth, unsigned int& direction, int& ticks) const;
    // Azimuth in [0, 360) of a tick position. Returns 0, or
    // ResultInvalidArgument (output untouched) when homeAz or syncOffset is
    // not finite.
    int TicksToAz(int ticks, double& azimuth) const;

    // --- connection ----------------------------------------------------------
    int Connect(const char* name);
    int Init_Communication();
    int reConnect();
    void Disconnect();
    int Status_RotundaII(SH_Status& shutter, AZ_Status& azimuth, int& position, int& homeTicks);
    void getFirmwareVersion(char* destination, int size) const;

    // --- commands ------------------------------------------------------------
    int Abort_Azimuth_RotundaII();
    int Home_Azimuth_RotundaII();
    int Goto_Azimuth_RotundaII(int direction, int ticks);
    int Goto_Azimuth_RotundaII(double azimuth);
    int SyncMode_RotundaII();
    int SetTicksPerCount_RotundaII(int ticks);
    int SetPark_RotundaII_Ticks(unsigned int flag, int ticks);
    int Open_Shutter_RotundaII();
    int Open_Upper_Shutter_Only_RotundaII();
    int Close_Shutter_RotundaII();
    int Exit_Shutter_RotundaII();
    int Abort_Shutter_RotundaII();

    // --- motion and completion -----------------------------------------------
    // Turns the dome to the park azimuth. With none set (-1) nothing is
    // sent and the result is ResultInvalidArgument: there is nowhere to go.
    int Park_RotundaII();
    int Unpark();
    int Sync_Dome(double azimuth);
    int IsGoToComplete(bool& complete);
    int IsOpenComplete(bool& complete);
    int IsCloseComplete(bool& complete);
    // Complete when the controller reports the azimuth motion finished
    // with the dome at the park position (within one encoder tick); then
    // the dome counts as parked. A motion that ended elsewhere (an aborted
    // park, a goto) is not complete, and with no park position set the
    // dome is never parked.
    int IsParkComplete(bool& complete);
    int IsUnparkComplete(bool& complete);
    int IsFindHomeComplete(bool& complete);

    // --- frames --------------------------------------------------------------
    // Reads one reply into a 16-byte buffer: 0, 1, -2, -3 or -4.
    int ReadResponse_RotundaII(unsigned char* buffer);
    // Checksum of the bytes 1..count-1 (at most through 14) as a signed
    // 8-bit value widened to int; 0 for a count below 2.
    static int checksum_RotundaII(const unsigned char* frame, int count);
    // "%02X " per byte into a cleared text buffer while at least 4 bytes
    // of room remain.
    static void hexdump(const unsigned char* data, unsigned char* text, int count, int textSize);

private:
    // What a request's write must achieve before its reply is read.
    enum class WriteCheck { Result, Count, ResultAndCount };

    int sendShutter(std::uint8_t code);
    void drainLine();
    // Discards what waits on the line, then writes and flushes one
    // request; false when it counts as not written.
    bool writeRequest(const unsigned char* frame, int size, WriteCheck check);
    // Reads the reply to `command` into `frame`: the reader's result, or
    // ResultWrongReply (the line drained) for a reply to another command.
    int readReply(unsigned char* frame, std::uint8_t command);
    // One exchange: write, read the reply into `frame`, test its command.
    int transact(unsigned char* frame, int size, WriteCheck check, std::uint8_t command);
    int openPort(const char* name);
    // The fields of one status poll that the completion tests look at.
    struct Polled {
        SH_Status shutter{};
        AZ_Status azimuth{};
        int position = 0;
        int homeTicks = 0;
    };
    int pollStatus(Polled& polled);
    // Whether a reported tick position lies within one tick of an azimuth.
    bool atAzimuth(int position, double azimuth) const;
    // At rest at the park position, by one status reply.
    bool restsAtPark(AZ_Status azimuth, int position) const;
    void finishCalibration(int homeTicks);

    bool connected = false;
    char firmwareVersion[256] = {};
    int firmwareIntValue = 0;
    bool parked = true;
    bool parkBeforeCloseShutter = true;
    bool calibrating = false;
    int nbTicksPerRev = 360;
    int debounceTime = 120;
    double homeAz = 0.0;
    double syncOffset = 0.0;
    int parkTicks = 0;
    double parkAz = -1.0;
    double currentAz = 0.0;
    SerialPortInterface* serial = nullptr;
    std::string portName;
    bool parkedCharging = false;
};
