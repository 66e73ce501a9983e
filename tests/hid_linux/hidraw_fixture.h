// What the hidraw tests start from: a fresh virtual clock, and a system root in a temporary folder with
// the model of the kernel's hidraw driver over it. The console program's tests of its hidraw listing
// (tests/cli/hidraw_scan_test.cpp) start from it too.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/clock.h"
#include "framework/headless/desktop.h"
#include "hid/linux/hidraw_usb_dev.h"
#include "fakes/hidraw/fake_hidraw.h"

constexpr std::uint16_t kVid = 0x04D9;
constexpr std::uint16_t kPid = 0x8008;
constexpr std::uint8_t kId = 0x3F;

using Bytes = std::vector<std::uint8_t>;

// Who holds the controller's node besides the one under test.
enum class Holder { Nobody, Ours, OtherShared, OtherExclusive };

// The controller's report descriptor as a small USB HID bridge declares it: vendor page, report id 0x3F,
// one 64-byte input and one 64-byte output report (63 bytes of 8-bit fields after the id).
inline const Bytes kControllerDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x3F, 0x15,
                                            0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01,
                                            0x81, 0x02, 0x95, 0x3F, 0x09, 0x01, 0x91, 0x02, 0xC0};

class HidrawTest : public ::testing::Test {
  protected:
    void SetUp() override {
        headless::Desktop::Get().Reset();
        std::string pattern = (std::filesystem::temp_directory_path() / "drevik-hidraw-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        kernel = std::make_unique<sim::FakeHidrawKernel>(root);
    }
    void TearDown() override {
        EXPECT_TRUE(kernel->Violations().empty()) << kernel->Violations().front();
        std::filesystem::remove_all(root);
    }

    static sim::FakeHidrawNode Controller(std::string serial = "", int interfaceNumber = 0, int port = 0) {
        sim::FakeHidrawNode node;
        node.uniq = std::move(serial);
        node.interfaceNumber = interfaceNumber;
        node.port = port;
        node.descriptor = kControllerDescriptor;
        node.outputReports = {{kId, 64}};
        return node;
    }
    static sim::FakeHidrawNode Keyboard() {
        sim::FakeHidrawNode node;
        node.vendorId = 0x046D;
        node.productId = 0xC31C;
        node.name = "USB Keyboard";
        node.descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x02, 0xC0};
        return node;
    }

    // A keyboard, the controller's two interfaces (one USB device), and a touchpad on I2C with a node
    // number of two digits, so that directory order and number order differ.
    void AddScene(const std::string& serial) {
        kernel->AddNode(Keyboard(), 0);
        kernel->AddNode(Controller(serial, 0, 3), 1);
        kernel->AddNode(Controller(serial, 1, 3), 2);
        sim::FakeHidrawNode touchpad;
        touchpad.bus = 0x0018;
        touchpad.vendorId = 0x04F3;
        touchpad.productId = 0x3098;
        touchpad.interfaceNumber = sim::kFakeNotUsb;
        kernel->AddNode(touchpad, 10);
    }

    // hidraw0 taken by `holder`: `ours` opened on it, or another program's lock. Call it through
    // ASSERT_NO_FATAL_FAILURE.
    void Take(Holder holder, HidrawUsbDev& ours) {
        if (holder == Holder::Ours) {
            ASSERT_EQ(ours.Open(kVid, kPid), HIDSTAT_OK);
        }
        if (holder == Holder::OtherShared || holder == Holder::OtherExclusive)
            kernel->Hold(0, holder == Holder::OtherExclusive);
    }

    // The device over the model, with the controller's read time-out; not open yet.
    std::unique_ptr<HidrawUsbDev> NewDevice() {
        return std::make_unique<HidrawUsbDev>(*kernel, root, TARVO_READ_TIMEOUT_MS);
    }
    // The device opened on the controller, as the console program opens it.
    std::unique_ptr<HidrawUsbDev> OpenedDevice() {
        auto device = NewDevice();
        EXPECT_EQ(device->Open(kVid, kPid), HIDSTAT_OK);
        return device;
    }

    static std::uint64_t NowMs() { return fw::NowMicros() / 1000; }

    std::string root;
    std::unique_ptr<sim::FakeHidrawKernel> kernel;
};
