/*
 * Checks the two text lists a process gets at start-up: device records, written by FormatDevices
 * and read back by ParseDevices, and plain handle numbers. The parsers refuse bad text
 * differently: the device list returns an error, the handle list comes back empty.
 */
#include "host/kernel/device.h"

#include <gtest/gtest.h>

#include "host/kernel/startup.h"

namespace host::kernel {
namespace {

TEST(DeviceList, TextFormBothWays) {
    std::vector<DeviceEntry> devices = {
        {3, {{0x02, 0x00, 0x0a, 0x00, 0x00, 0x01}, 1500, 0}},
        {4, {{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}, 9000, 1}},
    };
    std::string text = FormatDevices(devices);
    EXPECT_EQ(text, "3=02:00:0a:00:00:01/1500/0,4=fe:dc:ba:98:76:54/9000/1");
    auto back = ParseDevices(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, devices);
    // One bad entry fails the whole list. 70000 does not fit the 16-bit MTU, and a trailing comma
    // announces an entry that does not follow.
    for (const char* bad : {"3", "3=02:00:0a:00:00:01/1500", "x=02:00:0a:00:00:01/1500/0",
                            "3=02:00:0a:00:00/1500/0", "3=02-00-0a-00-00-01/1500/0",
                            "3=02:00:0a:00:00:01/70000/0", "3=02:00:0a:00:00:01/1500/0,"}) {
        SCOPED_TRACE(bad);
        auto r = ParseDevices(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrBadDeviceList));
    }
}

TEST(StartupHandleList, ParsedOrEmpty) {
    EXPECT_EQ(ParseStartupHandles("3,4,5"), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(ParseStartupHandles(""), std::vector<uint32_t>{});
    // The good 3 is dropped with the bad item, so an empty result does not tell malformed text
    // from an empty list.
    EXPECT_EQ(ParseStartupHandles("3,x"), std::vector<uint32_t>{});
    EXPECT_EQ(ParseStartupHandles("3,,4"), std::vector<uint32_t>{});
    EXPECT_EQ(ParseStartupHandles("3,"), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace host::kernel
