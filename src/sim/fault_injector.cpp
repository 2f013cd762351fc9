// fault_injector.cpp - fault decisions and the damage done to reply frames.
#include "sim/fault_injector.h"

#include "protocol/frame.h"

namespace rotunda::sim {
namespace {

constexpr std::array<std::string_view, kFaultKindCount> kNames = {
    "noise", "checksum", "command", "length", "short", "silence", "late", "home-error", "hangup"};

// Every reply code the controller sends; a wrong-command fault picks another one.
using protocol::Command;
constexpr std::array<std::uint8_t, 11> kReplyCodes = {
    protocol::replyCode(Command::AbortAzimuth), protocol::replyCode(Command::FindHome),
    protocol::replyCode(Command::Goto),         protocol::replyCode(Command::Shutter),
    protocol::replyCode(Command::Status),       protocol::replyCode(Command::SyncMode),
    protocol::replyCode(Command::SetTicksPerRev), protocol::replyCode(Command::Init),
    protocol::replyCode(Command::SetPark),      protocol::replyCode(Command::SetDebounce),
    protocol::replyCode(Command::SetParkedCharging)};

std::size_t index(FaultKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view faultName(FaultKind kind) { return kNames[index(kind)]; }

bool faultFromName(std::string_view name, FaultKind& kind) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            kind = static_cast<FaultKind>(i);
            return true;
        }
    }
    return false;
}

FaultInjector::FaultInjector(std::uint32_t seed, const FaultRules& rules) : rng_(seed) { setRules(rules, 0); }

void FaultInjector::setRules(const FaultRules& rules, std::uint64_t framesNow) {
    for (std::size_t i = 0; i < kFaultKindCount; ++i) setRule(static_cast<FaultKind>(i), rules[i], framesNow);
}

void FaultInjector::setRule(FaultKind kind, const FaultRule& rule, std::uint64_t framesNow) {
    rules_[index(kind)] = rule;
    base_[index(kind)] = framesNow;
    left_[index(kind)] = rule.count;
}

bool FaultInjector::strikes(FaultKind kind, std::uint64_t framesIn) {
    const std::size_t i = index(kind);
    const FaultRule& rule = rules_[i];
    if (left_[i] > 0 && framesIn - base_[i] > rule.afterFrames) {
        --left_[i];
        return true;
    }
    if (rule.rate > 0.0) {
        // A 32-bit draw against the rate: the same on every standard library.
        return static_cast<double>(rng_()) < rule.rate * 4294967296.0;
    }
    return false;
}

ReplyFaults FaultInjector::decide(std::uint64_t framesIn, bool homing) {
    ReplyFaults f;
    // A homing error is a fault of the dome, not of the reply: decided first,
    // and only for homing requests.
    if (homing) f.homeError = strikes(FaultKind::HomeError, framesIn);
    if (strikes(FaultKind::HangUp, framesIn)) {
        f.hangUp = true;
        return f;
    }
    if (strikes(FaultKind::Silence, framesIn)) {
        f.silence = true;
        return f;
    }
    f.late = strikes(FaultKind::Late, framesIn);
    f.noise = strikes(FaultKind::Noise, framesIn);
    for (FaultKind kind : {FaultKind::BadChecksum, FaultKind::WrongCommand, FaultKind::BadLength,
                           FaultKind::Truncated}) {
        if (strikes(kind, framesIn)) {
            f.corruption = kind;
            break;
        }
    }
    return f;
}

void FaultInjector::corrupt(std::vector<std::uint8_t>& frame, FaultKind kind) {
    if (frame.size() < 4) return;
    switch (kind) {
        case FaultKind::BadChecksum:
            // Any change of a single byte breaks the zero sum.
            frame.back() = static_cast<std::uint8_t>(frame.back() ^ (1 + rng_() % 255));
            break;
        case FaultKind::WrongCommand: {
            std::array<std::uint8_t, kReplyCodes.size()> others{};
            std::size_t n = 0;
            for (std::uint8_t code : kReplyCodes) {
                if (code != frame[2]) others[n++] = code;
            }
            frame[2] = others[rng_() % n];
            // Re-sealed: the checksum fits the changed code.
            frame.back() = protocol::checksumOf(frame.data() + 1, frame.size() - 2);
            break;
        }
        case FaultKind::BadLength: {
            // 0, 1 or 15..255.
            const unsigned v = rng_() % 243;
            frame[1] = static_cast<std::uint8_t>(v < 2 ? v : v + 13);
            break;
        }
        case FaultKind::Truncated: {
            // Keep the start and length bytes and at least one byte fewer than the whole.
            const std::size_t keep = 2 + rng_() % (frame.size() - 2);
            frame.resize(keep);
            break;
        }
        default:
            break;
    }
}

std::vector<std::uint8_t> FaultInjector::noise(unsigned count) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        const unsigned v = rng_() % 255;  // 0..254, then skip the start byte
        bytes.push_back(static_cast<std::uint8_t>(v == 0 ? 0 : v + 1));
    }
    return bytes;
}

}  // namespace rotunda::sim
