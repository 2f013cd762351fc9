// fault_injector.h - decides which faults strike a reply and applies them.
//
// Deterministic: one std::mt19937 from the seed; a draw is taken only for a
// rule with a rate, in a fixed order of kinds, so a given seed and set of rules
// always strike the same replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "sim/simulator.h"

namespace rotunda::sim {

struct ReplyFaults {
    bool hangUp = false;
    bool silence = false;
    bool late = false;
    bool noise = false;
    bool homeError = false;
    std::optional<FaultKind> corruption;  // BadChecksum, WrongCommand, BadLength or Truncated
};

class FaultInjector {
public:
    FaultInjector(std::uint32_t seed, const FaultRules& rules);

    // Replaces the rules; their triggers count requests from `framesNow` on.
    void setRules(const FaultRules& rules, std::uint64_t framesNow);
    void setRule(FaultKind kind, const FaultRule& rule, std::uint64_t framesNow);

    // The faults of the reply to one request; `framesIn` counts that request,
    // `homing` tells whether it is a find-home request.
    ReplyFaults decide(std::uint64_t framesIn, bool homing);

    // Damages a complete reply frame in the way of `kind`.
    void corrupt(std::vector<std::uint8_t>& frame, FaultKind kind);
    // `count` noise bytes, none of them the start byte.
    std::vector<std::uint8_t> noise(unsigned count);

private:
    bool strikes(FaultKind kind, std::uint64_t framesIn);

    std::mt19937 rng_;
    FaultRules rules_{};
    std::array<std::uint64_t, kFaultKindCount> base_{};
    std::array<std::uint32_t, kFaultKindCount> left_{};
};

}  // namespace rotunda::sim
