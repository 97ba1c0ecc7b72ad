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
    std::vector<std::pair<uint8_t, std::string_view>> names;
    // Extensions before the server name: type and body.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> before;
    size_t sessionID = 32;
    size_t cipherSuites = 4;
};

inline void helloPut16(std::vector<uint8_t>& b, size_t v) { append16(b, uint16_t(v)); }

inline std::vector<uint8_t> clientHello(const ClientHelloFields& f) {
    std::vector<uint8_t> exts;
    for (const auto& [type, body] : f.before) {
        helloPut16(exts, type);
        helloPut16(exts, body.size());
        exts.insert(exts.end(), body.begin(), body.end());
    }
    if (!f.names.empty()) {
        std::vector<uint8_t> list;
        for (const auto& [type, name] : f.names) {
            list.push_back(type);
            helloPut16(list, name.size());
            list.insert(list.end(), name.begin(), name.end());
        }
        helloPut16(exts, 0);
        helloPut16(exts, list.size() + 2);
        helloPut16(exts, list.size());
        exts.insert(exts.end(), list.begin(), list.end());
    }
    std::vector<uint8_t> body = {3, 3};       // version
    body.insert(body.end(), 32, 0x5a);         // random
    body.push_back(uint8_t(f.sessionID));
    body.insert(body.end(), f.sessionID, 0x11);
    helloPut16(body, f.cipherSuites);
    for (size_t i = 0; i < f.cipherSuites; i++) body.push_back(uint8_t(0x13 + i % 2));
    body.push_back(1);  // one compression method: none
    body.push_back(0);
    helloPut16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());

    std::vector<uint8_t> handshake = {1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
    handshake.insert(handshake.end(), body.begin(), body.end());
    std::vector<uint8_t> record = {22, 3, 1};
    helloPut16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

}  // namespace inet::testing
