// The adapter that makes a kernel network device into a stack's Device.
#pragma once

#include "inet/inet.h"
#include "sdk/zem/network.h"

namespace network::service {

class NIC final : public inet::Device {
public:
    NIC(zem::Network h, inet::HardwareAddr mac, int mtu) : h_(h), mac_(mac), mtu_(mtu) {}

    inet::HardwareAddr MAC() const override { return mac_; }
    int MTU() const override { return mtu_; }
    platform::Status Send(std::vector<uint8_t> frame) override { return zem::Send(h_, frame); }

private:
    zem::Network h_;
    inet::HardwareAddr mac_;
    int mtu_;
};

}  // namespace network::service
