// A look inside a Stack for tests and the fuzz target: its tables and its
// internal operations.
#pragma once

#include <optional>

#include "inet/inet.h"
#include "inet/udp.h"

namespace inet {

struct StackInspector {
    static size_t arpSize(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.arp.size();
    }
    static std::optional<arpEntry> arpFor(Stack& s, IPAddr a) {
        std::lock_guard lock(s.mu);
        auto it = s.arp.find(a);
        if (it == s.arp.end()) return std::nullopt;
        return it->second;
    }
    static size_t echoSize(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.echo.size();
    }
    static size_t udpSize(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.udp.size();
    }
    static uint16_t ipID(Stack& s) {
        std::lock_guard lock(s.mu);
        return s.ipID;
    }
    static void setNextPort(Stack& s, uint16_t p) {
        std::lock_guard lock(s.mu);
        s.nextPort = p;
    }
    // Binds every given port to one endpoint, cheaply.
    static void occupy(Stack& s, uint16_t first, uint16_t last, const std::shared_ptr<UDPConn>& c) {
        std::lock_guard lock(s.mu);
        for (uint32_t p = first; p <= last; p++) s.udp.emplace(uint16_t(p), c);
    }
    static size_t queued(UDPConn& c) { return c.in.Size(); }

    static platform::Status sendFrame(Stack& s, const HardwareAddr& dst, uint16_t type,
                                      std::span<const uint8_t> payload) {
        return s.sendFrame(dst, type, payload);
    }
    static platform::Status sendIPFrom(Stack& s, std::optional<IPAddr> src, IPAddr dst, uint8_t proto,
                                       std::span<const uint8_t> payload) {
        return s.sendIPFrom(src, dst, proto, payload);
    }
    static platform::Status sendUDP(Stack& s, std::optional<IPAddr> src, uint16_t srcPort, IPAddr dst,
                                    uint16_t dstPort, std::span<const uint8_t> payload) {
        return s.sendUDP(src, srcPort, dst, dstPort, payload);
    }
    static void sendICMPError(Stack& s, IPAddr dst, uint8_t type, uint8_t code, std::span<const uint8_t> packet) {
        s.sendICMPError(dst, type, code, packet);
    }
    static platform::Result<HardwareAddr> resolve(Stack& s, IPAddr a) { return s.resolve(a); }
};

}  // namespace inet
