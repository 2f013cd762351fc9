// ports_command.cpp - `domectl ports`: the serial ports, which one the
// driver uses, and which of them the controller answers on.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <iostream>

#include "domectl/commands.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"

namespace rotunda::domectl {

using host::HostString;

using Json = nlohmann::ordered_json;

namespace {

// Carries out the ports command in one pass: list the ports, find the name the driver uses now,
// probe and store if asked, then print JSON or text. The vectors found and probes share their
// index, and an empty probe slot means that the port was not asked. A store that is turned down
// does not stop the listing; its reason waits in refusal, is printed at the end and turns the exit
// code into a failure. Both output forms read the same values, which are settled before printing
// starts.
const char* outcomeName(ProbeResult::Outcome o) {
    switch (o) {
        case ProbeResult::Controller: return "controller";
        case ProbeResult::OtherAnswer: return "other";
        case ProbeResult::NoAnswer: return "silent";
        case ProbeResult::InUse: return "in use";
        case ProbeResult::Failed: return "failed";
    }
    return "failed";
}

std::string outcomeText(const ProbeResult& r) {
    switch (r.outcome) {
        case ProbeResult::Controller: return "a Rotunda II controller, firmware " + r.firmware;
        case ProbeResult::InUse: return "not probed: " + r.detail;
        case ProbeResult::Failed: return "could not be probed: " + r.detail;
        default: return r.detail;
    }
}

// Null tells a JSON reader that there is no value, where an empty string could pass for one.
Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

int CommandSession::ports(const PortsRequest& request) {
    // Checked here because listSerialPorts turns a folder it cannot read into an empty list, which
    // would look like a folder without devices.
    if (!request.folder.empty() && !std::filesystem::is_directory(request.folder))
        return output_.failText("ports", ExitUsage, "--dir: '" + request.folder + "' is not a folder");
    const std::vector<SerialPortInfo> found = listSerialPorts(request.folder);

    // The port the driver links through now: the stored one, or the
    // driver's default when none is stored.
    std::string current;
    if (driver_.port) {
        HostString name;
        driver_.port->portName(name);
        current = name.str();
    }
    bool isStored = false;
    // portName returns a name in both cases, so whether it was stored or is the default is learned
    // from the presence of the key in the settings.
    if (settings) isStored = settings->load().get(profile::Section, profile::KeyPortName).has_value();

    std::vector<std::optional<ProbeResult>> probes(found.size());
    if (request.probe) {
        // Goes to the error stream, so that JSON on the output stream stays parseable, and is
        // flushed so that the notice is out before the first byte is sent.
        err_ << "probing: the controller's init request (01 02 0A F4, 19200 baud) goes to every port below that is "
                "not in use; another device on such a port receives it too\n"
             << std::flush;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // Ports not reached keep an empty slot. Answers that came before the stop still count
            // for the store step and the listing.
            if (stopRequested()) break;
            // A port already seen in use is given its result from the listing, without another
            // search. A free one goes to probePort, which looks once more before opening it.
            probes[i] = found[i].inUseBy ? ProbeResult{ProbeResult::InUse, "", "in use by " + *found[i].inUseBy}
                                         : probePort(found[i].name, request.waitMs);
        }
    }

    std::vector<std::size_t> answered;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (probes[i] && probes[i]->outcome == ProbeResult::Controller) answered.push_back(i);
    }
    std::string refusal, stored;
    // Storing needs exactly one port that answered. Without a probe every slot is empty, so a
    // request to store ends in the first refusal.
    if (request.store) {
        if (answered.empty()) {
            refusal = "no port answered as this controller does: nothing stored";
        } else if (answered.size() > 1) {
            refusal = std::to_string(answered.size()) + " ports answered as this controller does (";
            for (std::size_t k = 0; k < answered.size(); ++k) refusal += (k ? ", " : "") + found[answered[k]].name;
            refusal += "): nothing stored; store one with domectl port DEVICE";
        } else if (!driver_.port) {
            refusal = "the plug-in does not let the host choose its port: nothing stored";
        } else {
            const std::string& name = found[answered.front()].name;
            driver_.port->setPortName(name.c_str());
            HostString now;
            // The name is read back, and only one that returns unchanged counts as stored.
            driver_.port->portName(now);
            if (now.str() != name) {
                refusal = "the port name was not stored";
                if (settings && !settings->lastError().empty()) refusal += ": " + settings->lastError();
            } else {
                // current and isStored follow the new name, so the marks and JSON fields below
                // show the state after the store.
                stored = current = name;
                isStored = true;
            }
        }
    }

    bool currentListed = false;
    // samePort follows links, so a stored /dev/ttyUSB0 is found in a port listed under its by-id
    // name.
    for (const SerialPortInfo& p : found) currentListed = currentListed || (!current.empty() && samePort(p.name, current));

    if (options_.json) {
        Json list = Json::array();
        for (std::size_t i = 0; i < found.size(); ++i) {
            const SerialPortInfo& p = found[i];
            Json j{{"name", p.name},
                   {"device", p.device},
                   {"otherNames", p.otherNames},
                   {"driver", textOrNull(p.driver)},
                   {"subsystem", textOrNull(p.subsystem)},
                   {"vendor", textOrNull(p.vendor)},
                   {"product", textOrNull(p.product)},
                   {"vendorId", textOrNull(p.vendorId)},
                   {"productId", textOrNull(p.productId)},
                   {"serialNumber", textOrNull(p.serialNumber)},
                   {"stored", isStored && !current.empty() && samePort(p.name, current)},
                   {"inUse", p.inUseBy.has_value()},
                   {"inUseBy", p.inUseBy ? Json(*p.inUseBy) : Json(nullptr)}};
            if (probes[i]) {
                j["probe"] = Json{{"result", outcomeName(probes[i]->outcome)},
                                  {"firmware", textOrNull(probes[i]->firmware)},
                                  {"detail", probes[i]->detail}};
            } else {
                // Null means that no probe was made; a port passed over because it is taken has a
                // result of "in use" instead.
                j["probe"] = nullptr;
            }
            list.push_back(j);
        }
        // The list is included even when ok is false, so a refused store still shows what was
        // found and what each probe gave.
        Json j{{"command", "ports"}, {"ok", refusal.empty()}, {"ports", list}};
        // The port the driver uses, whether it is stored or its default,
        // and whether it is among the ports listed.
        j["port"] = textOrNull(current);
        j["portStored"] = isStored;
        j["portListed"] = currentListed;
        j["newlyStored"] = textOrNull(stored);
        if (!refusal.empty()) j["error"] = Json{{"code", static_cast<int>(ExitFailure)}, {"message", refusal}};
        out_ << j.dump() << '\n';
    } else {
        if (found.empty())
            out_ << (request.folder.empty() ? "no serial ports found\n" : "no devices in " + request.folder + "\n");
        for (std::size_t i = 0; i < found.size(); ++i) {
            const SerialPortInfo& p = found[i];
            out_ << p.name;
            if (!current.empty() && samePort(p.name, current))
                out_ << (isStored ? "  [stored]" : "  [the driver's default port]");
            if (p.inUseBy) out_ << "  [in use]";
            if (probes[i] && probes[i]->outcome == ProbeResult::Controller)
                out_ << "  [controller, firmware " << probes[i]->firmware << "]";
            out_ << '\n';
            if (p.device != p.name) out_ << "    device:  " << p.device << '\n';
            for (const std::string& other : p.otherNames) {
                // listSerialPorts puts the device node among the other names when a stable link
                // exists; it already has its own line above.
                if (other != p.device) out_ << "    also:    " << other << '\n';
            }
            out_ << "    adapter: " << describeAdapter(p) << '\n';
            if (p.inUseBy) out_ << "    in use:  by " << *p.inUseBy << '\n';
            if (probes[i]) out_ << "    probe:   " << outcomeText(*probes[i]) << '\n';
        }
        // An unplugged adapter is not in the list, so without this line the user would not see
        // which port the driver will try.
        if (!current.empty() && !currentListed)
            out_ << (isStored ? "stored port: " : "the driver's default port: ") << current << " (not among these)\n";
        if (!stored.empty()) out_ << "stored: " << stored << '\n';
    }
    // Applies to both forms: with JSON the message is also in the error field, while the exit code
    // tells scripts.
    if (!refusal.empty()) {
        err_ << "error: " << refusal << '\n';
        return ExitFailure;
    }
    return ExitOk;
}

}  // namespace rotunda::domectl
