// What the HID tests start from: a fresh virtual clock and a fake HID system installed behind the
// primitives, with helpers to add the controller's interfaces and to open a context on one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "framework/headless/desktop.h"
#include "hid/win32/hid.h"
#include "fakes/hid/fake_hid.h"

constexpr std::uint16_t kVid = 0x04D9;
constexpr std::uint16_t kPid = 0x8008;

using Bytes = std::vector<std::uint8_t>;

// `n` bytes counting up from `first`: data whose every byte shows where it came from.
inline Bytes Pattern(std::size_t n, std::uint8_t first = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

class HidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        headless::Desktop::Get().Reset();
        HidInstallPrimitives(&fake);
    }
    void TearDown() override {
        EXPECT_TRUE(fake.Violations().empty()) << fake.Violations().front();
        HidInstallPrimitives(nullptr);
    }

    // An interface of the controller (or of another device), enumerated after those added before.
    std::size_t AddInterface(std::u16string serial = u"", int interfaceNumber = sim::kNoInterfaceNumber,
                             int instance = 0, std::uint16_t vid = kVid, std::uint16_t pid = kPid) {
        sim::FakeHidInterface description;
        description.path = sim::FakeHidPath(vid, pid, interfaceNumber, instance);
        description.vendorId = vid;
        description.productId = pid;
        description.serial = std::move(serial);
        return fake.AddInterface(std::move(description));
    }

    // A reset context with the given time-outs (0: the layer's defaults).
    static std::unique_ptr<HidContext> NewContext(std::uint32_t readTimeoutMs = 0,
                                                  std::uint32_t writeTimeoutMs = 0) {
        auto context = std::make_unique<HidContext>();
        context->dwReadTimeout = readTimeoutMs;
        context->dwWriteTimeout = writeTimeoutMs;
        HidResetContext(*context);
        return context;
    }

    // A context opened on a single interface of the controller, as the device object opens it.
    std::unique_ptr<HidContext> OpenedContext() {
        auto context = NewContext();
        EXPECT_EQ(HidOpenDevice(*context, kVid, kPid, 0, "", 1, 1), HIDSTAT_OK);
        return context;
    }

    static std::uint64_t NowMs() { return fw::NowMicros() / 1000; }

    sim::FakeHidSystem fake;
};
