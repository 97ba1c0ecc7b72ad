// A TLS ClientHello record as a client sends it first on a connection, laid
// out field by field so tests and fuzz seeds can name a server or spoil any
// length.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "inet/records/wire.h"

namespace inet::testing {

struct ClientHelloFields {
    // Entries of the server-name list: type and name.
    std::vector<std::pair<uint8_t, std::string_view>> Names;
    // Extensions before the server name: type and body.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Before;
    size_t SessionID = 32;
    size_t CipherSuites = 4;
};

inline void HelloPut16(std::vector<uint8_t>& b, size_t v) { Append16(b, uint16_t(v)); }

inline std::vector<uint8_t> ClientHello(const ClientHelloFields& f) {
    std::vector<uint8_t> exts;
    for (const auto& [type, body] : f.Before) {
        HelloPut16(exts, type);
        HelloPut16(exts, body.size());
        exts.insert(exts.end(), body.begin(), body.end());
    }
    if (!f.Names.empty()) {
        std::vector<uint8_t> list;
        for (const auto& [type, name] : f.Names) {
            list.push_back(type);
            HelloPut16(list, name.size());
            list.insert(list.end(), name.begin(), name.end());
        }
        HelloPut16(exts, 0);
        HelloPut16(exts, list.size() + 2);
        HelloPut16(exts, list.size());
        exts.insert(exts.end(), list.begin(), list.end());
    }
    std::vector<uint8_t> body = {3, 3};       // version
    body.insert(body.end(), 32, 0x5a);         // random
    body.push_back(uint8_t(f.SessionID));
    body.insert(body.end(), f.SessionID, 0x11);
    HelloPut16(body, f.CipherSuites);
    for (size_t i = 0; i < f.CipherSuites; i++) body.push_back(uint8_t(0x13 + i % 2));
    body.push_back(1);  // one compression method: none
    body.push_back(0);
    HelloPut16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());

    std::vector<uint8_t> handshake = {1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    handshake.insert(handshake.end(), body.begin(), body.end());
    std::vector<uint8_t> record = {22, 3, 1};
    HelloPut16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

}  // namespace inet::testing
