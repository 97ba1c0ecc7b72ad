// The adapter that makes a kernel network device into a stack's Device.
#pragma once

#include "inet/inet.h"
#include "sdk/zem/network.h"

namespace network::service {

class nic final : public inet::Device {
public:
    nic(zem::Network h, inet::HardwareAddr mac, int mtu) : h(h), mac(mac), mtu(mtu) {}

    inet::HardwareAddr MAC() const override { return mac; }
    int MTU() const override { return mtu; }
    platform::Status Send(std::vector<uint8_t> frame) override { return zem::Send(h, frame); }

private:
    zem::Network h;
    inet::HardwareAddr mac;
    int mtu;
};

}  // namespace network::service
