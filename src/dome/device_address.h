// device_address.h - a device on the network, named "host:port/N": the host
// (a name, an IPv4 address, or an IPv6 address in brackets,
// "[::1]:11111/0"), the TCP port (1-65535) and the device number
// (0-2147483647; "/N" may be left out for device 0). The observatory's
// settings name the telescope and the safety monitor so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rotunda::dome {

struct DeviceAddress {
    std::string host;       // without brackets for IPv6
    std::uint16_t port = 0;
    int deviceNumber = 0;

    // "host:port/N", with brackets around an IPv6 host.
    std::string text() const;
    bool operator==(const DeviceAddress&) const = default;
};

struct AddressParse {
    std::optional<DeviceAddress> address;
    std::string error;  // why the text is not an address, when it is not
};

// Parses "host:port" or "host:port/N" (blanks around the whole are
// ignored). Refuses, with a message that quotes the text: an empty text, a
// missing or empty host, a host with characters no host name or address
// has, a missing port, a port that is not a number in 1-65535, a device
// number that is not a whole number in 0-2147483647.
AddressParse parseDeviceAddress(std::string_view text);

}  // namespace rotunda::dome
