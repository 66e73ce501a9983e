// The device link over a scripted NVAPI: one object per process, NVAPI started once, the I2C record, the
// pause after success only, and the dialog's argument order.
#include <gtest/gtest.h>

#include "app/link_boxes.h"
#include "dialog_harness.h"
#include "link/device_link.h"
#include "scripted_nvapi.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs DeviceLink against a scripted NVAPI table, so that what the link asks of NVAPI can be read
// back as recorded NvCall entries. A test first gets a new link, through Fresh() or through the
// same reset, install and discard steps written out where the start has to fail. It then calls the
// link and checks the recorded calls, the status or the desktop's clock. The script, the table and
// the instance outlive a test, so those steps come first in each one.
class Link : public DialogHarness {
  protected:
    ScriptedNvapi& nv() { return ScriptedNvapi::Get(); }
    // The table has to be in place before Instance() creates the link, because creating it already
    // calls NVAPI's initialize function. Without the discard, Instance() would hand back the
    // previous test's link.
    DeviceLink* Fresh() {
        nv().Reset();
        NvapiInstallTable(nv().Table());
        DeviceLink::DiscardInstanceForTests();
        return DeviceLink::Instance();
    }
};

TEST_F(Link, OneObjectPerProcessAndNvapiStartedOnce) {
    nv().Reset();
    nv().initializeStatus = NVAPI_NVIDIA_DEVICE_NOT_FOUND;
    NvapiInstallTable(nv().Table());
    DeviceLink::DiscardInstanceForTests();
    DeviceLink* first = ConnectDeviceLink();
    DeviceLink* second = ConnectDeviceLink();
    EXPECT_EQ(first, second);
    ASSERT_EQ(nv().calls.size(), 1u);
    EXPECT_EQ(nv().calls[0].kind, NvCall::Initialize);
    EXPECT_EQ(desktop().Boxes().size(), 1u) << "the error box at most once per process";
    EXPECT_EQ(first->GetNvStatus(), NVAPI_NVIDIA_DEVICE_NOT_FOUND);
}

// A console program uses the same link: the link reports, and only the dialog program shows boxes.
TEST_F(Link, TheLinkItselfShowsNoBox) {
    nv().Reset();
    nv().initializeStatus = NVAPI_NVIDIA_DEVICE_NOT_FOUND;
    NvapiInstallTable(nv().Table());
    DeviceLink::DiscardInstanceForTests();
    bool created = false;
    DeviceLink* link = DeviceLink::Instance(&created);
    EXPECT_TRUE(created);
    EXPECT_EQ(link->GetInitializeStatus(), NVAPI_NVIDIA_DEVICE_NOT_FOUND);
    EXPECT_EQ(link->ToggleUsbLink(), 0) << "no USB device";
    EXPECT_TRUE(desktop().Boxes().empty());
    // The variable still holds true from the first call, so the check below passes only if
    // Instance() writes false for an existing link.
    DeviceLink::Instance(&created);
    EXPECT_FALSE(created);
}

TEST_F(Link, WriteFillsOneRecordAndPausesAfterSuccess) {
    DeviceLink* link = Fresh();
    Bytes data{1, 2, 3, 4, 5, 6, 7};
    // Read after Fresh(), so that the difference covers the write alone: 5000 microseconds, a
    // pause of 5 ms.
    const std::uint64_t before = desktop().NowMicros();
    EXPECT_EQ(link->Write(data.data(), 7, 0x92, 0xA0, 1), 1);
    EXPECT_EQ(desktop().NowMicros() - before, 5000u);

    const NvCall& w = nv().calls.back();
    EXPECT_EQ(w.kind, NvCall::Write);
    EXPECT_EQ(w.gpu, ScriptedNvapi::TheGpu()) << "GPU slot 0";
    // NVAPI versions a structure by its size in the low 16 bits and its version number above them:
    // 0x30040 is version 3 of 64 bytes, 0x3002C version 3 of 44 bytes, the pointers being shorter
    // in a 32-bit build.
    EXPECT_EQ(w.record.version, sizeof(void*) == 8 ? 0x30040u : 0x3002Cu);
    EXPECT_EQ(w.record.displayMask, 1u);
    EXPECT_EQ(w.record.bIsDDCPort, 1u);
    EXPECT_EQ(w.record.i2cDevAddress, 0x92);
    EXPECT_EQ(w.regByte, 0xA0);
    EXPECT_EQ(w.record.regAddrSize, 1u);
    EXPECT_EQ(w.record.cbSize, 7u);
    EXPECT_EQ(w.data, data);
    EXPECT_EQ(w.record.i2cSpeed, 0xFFFFu);
    EXPECT_EQ(w.record.i2cSpeedKhz, NVAPI_I2C_SPEED_100KHZ);
    EXPECT_EQ(w.record.portId, 1u);
    EXPECT_EQ(w.record.bIsPortIdSet, 1u);
}

TEST_F(Link, ReadWithoutRegisterStillPointsAtTheRegisterByte) {
    DeviceLink* link = Fresh();
    nv().QueueRead(0x90, {0x01, 0x5A, 0, 0});
    Bytes buf(4, 0);
    EXPECT_EQ(link->Read(buf.data(), 4, 0x90, 0xA0, 0), 1);
    const NvCall& r = nv().calls.back();
    EXPECT_EQ(r.record.regAddrSize, 0u);
    EXPECT_EQ(r.regByte, 0xA0);
    EXPECT_EQ(buf, (Bytes{0x01, 0x5A, 0, 0}));
}

TEST_F(Link, FailureReturnsAtOnceAndLeavesTheBufferAlone) {
    DeviceLink* link = Fresh();
    // Nonzero bytes, so that a buffer cleared or partly filled by the failed read would show.
    Bytes buf{0xF1, 9, 9, 9};
    const std::uint64_t before = desktop().NowMicros();
    EXPECT_EQ(link->Read(buf.data(), 4, 0x90, 0xA0, 0), 0);  // nothing queued: no device answers
    EXPECT_EQ(desktop().NowMicros(), before) << "no pause after a failure";
    EXPECT_EQ(buf, (Bytes{0xF1, 9, 9, 9}));
    EXPECT_EQ(link->GetNvStatus(), NVAPI_ERROR);
}

TEST_F(Link, ATransportOtherThanGpuOrUsbCarriesNothing) {
    DeviceLink* link = Fresh();
    link->SetTransportForTests(7);
    Bytes buf(4, 0);
    EXPECT_EQ(link->Write(buf.data(), 4, 0x90, 0xA0, 0), 0);
    EXPECT_EQ(link->Read(buf.data(), 4, 0x90, 0xA0, 0), 0);
    EXPECT_EQ(nv().I2cCalls().size(), 0u);
}

TEST_F(Link, TheCoresDoorReordersArgumentsAndPassesLowBytesOnly) {
    DeviceLink* link = Fresh();
    Bytes data(300, 0xAB);
    // Whatever wider values a caller holds arrive as their low bytes.
    const unsigned devAddress = 0x190, regByte = 0x1A0, regSize = 0x100, length = 300;
    // This entry takes address, register, register size, data, length, where the link's own Write
    // takes data and length first. The casts keep the low byte: 0x190 becomes 0x90, 0x1A0 becomes
    // 0xA0, 0x100 becomes 0, and 300 - 256 = 44.
    link->Io().Write(static_cast<std::uint8_t>(devAddress), static_cast<std::uint8_t>(regByte),
                     static_cast<std::uint8_t>(regSize), data.data(), static_cast<std::uint8_t>(length));
    const NvCall& w = nv().calls.back();
    EXPECT_EQ(w.devAddress, 0x90);
    EXPECT_EQ(w.regByte, 0xA0);
    EXPECT_EQ(w.regSize, 0u);
    EXPECT_EQ(w.length, 44u) << "a length of 300 arrives as 44";
}

}  // namespace
