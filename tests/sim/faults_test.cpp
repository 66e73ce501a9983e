// Faults on demand: what each kind does to the bus, the reply register, the flash and the mode.
#include <gtest/gtest.h>

#include "sim/controller.h"
#include "bus.h"

using namespace simtest;
using sim::Controller;
using sim::ControllerConfig;
using sim::Fault;
using sim::FaultKind;
using sim::Mode;

namespace {

// Injects one fault at a time into a simulated controller and checks what the host sees and what
// the controller keeps. A fault names its kind and the position at which it strikes, given in the
// configuration or through SetFault. Transfer faults count bus transfers, and a Send makes two of
// them: the write and the acknowledgement read. Protocol faults count only command frames or only
// blocks that reach the bootloader. Each strikes once, after which the same exchange works again
// if the controller's state still allows it.
TEST(TransferFaults, StrikeTheNthTransferOnlyAndOnlyOnce) {
    // Two exchanges (frame write, acknowledgement read) make transfers 1 to 4.
    struct Case {
        FaultKind kind;
        // Counted from 1: with two exchanges, 1 and 3 are the frame writes, 2 and 4 the
        // acknowledgement reads.
        int at;
        bool firstAccepted;
        bool secondAccepted;
    };
    // A fault on a write shows up in the read that follows it. After a bus error on transfer 1 the
    // register still holds its power-up zeros, so the first exchange fails. A power loss on
    // transfer 3 clears the register, so unlike a bus error there it cannot leave the earlier
    // acceptance behind.
    const Case cases[] = {
        {FaultKind::CorruptByte, 1, false, true},
        {FaultKind::CorruptByte, 2, false, true},
        {FaultKind::CorruptByte, 3, true, false},
        {FaultKind::CorruptByte, 4, true, false},
        {FaultKind::BusError, 1, false, true},
        {FaultKind::BusError, 2, false, true},
        // The second frame never arrived: the read finds the first frame's acceptance still in the register.
        {FaultKind::BusError, 3, true, true},
        {FaultKind::BusError, 4, true, false},
        {FaultKind::PowerLoss, 1, false, true},
        {FaultKind::PowerLoss, 2, false, true},
        {FaultKind::PowerLoss, 3, true, false},
        {FaultKind::PowerLoss, 4, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + " at " + std::to_string(c.at));
        Controller controller(ErasedConfig());
        NvBus bus(controller);
        controller.SetFault({c.kind, c.at});
        EXPECT_EQ(bus.Send(Frame(kStart)) == sim::kAckOk, c.firstAccepted);
        EXPECT_EQ(bus.Send(Frame(kStart)) == sim::kAckOk, c.secondAccepted);
        ASSERT_EQ(controller.Trace().size(), 4u);
        for (int i = 0; i < 4; ++i) {
            // Trace entries count from 0 and transfers from 1. Just the struck transfer may carry
            // the fault mark.
            EXPECT_EQ(controller.Trace()[i].fault, i + 1 == c.at ? c.kind : FaultKind::None)
                << "transfer " << i + 1;
        }
    }
}

TEST(TransferFaults, CountFromTheControllerOrFromSetFault) {
    ControllerConfig config = ErasedConfig();
    // A fault given in the configuration counts from construction. NvBus's Initialize and
    // EnumPhysicalGPUs calls are not transfers, so the frame write is number 1.
    config.fault = {FaultKind::BusError, 2};
    Controller controller(config);
    NvBus bus(controller);
    EXPECT_EQ(bus.Send(Frame(kStart)), 0x0000) << "transfer 2 is this acknowledgement read";
    controller.SetFault({FaultKind::BusError, 1});
    EXPECT_EQ(bus.Write(kBoot, 0, 0xA0, Frame(kStart)), NVAPI_ERROR) << "counting starts again at the call";
    EXPECT_EQ(bus.Send(Frame(kStart)), sim::kAckOk);
}

TEST(TransferFaults, CorruptByteInvertsOneByteOnTheWire) {
    Controller controller(ErasedConfig());
    NvBus bus(controller);
    // Written: the controller receives 01 81 01 7E, a broken complement; the trace keeps what was sent.
    controller.SetFault({FaultKind::CorruptByte, 1, 2});
    // Byte 2 of the frame is 0xFE, and inverting it gives 0x01.
    EXPECT_EQ(bus.Send(Frame(kStart)), sim::kAckBadFrame);
    EXPECT_EQ(controller.Trace()[0].data, Frame(kStart));
    // Read: the host receives a damaged acknowledgement; the register itself is intact.
    bus.Write(kBoot, 0, 0xA0, Frame(kStart));
    // Strikes byte 1 of the acknowledgement 01 5A 00 00, turning 0x5A into 0xA5. The transfer
    // still reports success, so the host can notice only by looking at the bytes.
    controller.SetFault({FaultKind::CorruptByte, 1, 1});
    const ReadResult damaged = bus.Read(kBoot, 0, 0xA0, 4);
    EXPECT_EQ(damaged.status, NVAPI_OK);
    EXPECT_EQ(damaged.bytes, (Bytes{0x01, 0xA5, 0x00, 0x00}));
    // For a damaged read the trace shows what the host received, while for a damaged write it
    // shows what the host sent.
    EXPECT_EQ(controller.Trace().back().data, damaged.bytes);
    EXPECT_EQ(bus.Ack(), sim::kAckOk);
    // An index past the end strikes the last byte.
    controller.SetFault({FaultKind::CorruptByte, 1, 99});
    EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, (Bytes{0x01, 0x5A, 0x00, 0xFF}));
}

TEST(TransferFaults, BusErrorDoesNothing) {
    Controller controller(ErasedConfig());
    NvBus bus(controller);
    // Zeros in flash make it visible that the erase frame below never took effect.
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x107F)), sim::kAckOk);
    ASSERT_EQ(bus.Send(Block(Bytes(128, 0x00))), sim::kAckOk);
    controller.SetFault({FaultKind::BusError, 1});
    EXPECT_EQ(bus.Write(kBoot, 0, 0xA0, Frame(kErase, 0, 0x1000, 0xEFFF)), NVAPI_ERROR);
    EXPECT_EQ(controller.ApplicationFlash(128), Bytes(128, 0x00));
    EXPECT_EQ(bus.Ack(), sim::kAckOk) << "the reply register still holds the block's acknowledgement";
    controller.SetFault({FaultKind::BusError, 1});
    // A bus error on a read leaves the caller's buffer with its fill, so the status has to be
    // checked before the bytes are used.
    const ReadResult r = bus.Read(kBoot, 0, 0xA0, 4);
    EXPECT_EQ(r.status, NVAPI_ERROR);
    EXPECT_EQ(r.bytes, Bytes(4, kUntouched));
}

TEST(TransferFaults, PowerLossKeepsFlashAndRestartsByTheRule) {
    struct Case {
        const char* name;
        Bytes programmed;  // at 0x1000 before the power loss
        Mode mode;
    };
    // The 0x55 in the fifth byte proves that flash survives in both cases, even where the four
    // bytes before it are still erased and the bootloader starts.
    const Case cases[] = {{"application complete", {0x00, 0x20, 0x00, 0x20, 0x55}, Mode::Application},
                          {"first bytes not yet written", {0xFF, 0xFF, 0xFF, 0xFF, 0x55}, Mode::Bootloader}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller(ErasedConfig());
        NvBus bus(controller);
        // The range has room for two blocks, so the pass is still open when the power fails during
        // the second.
        ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x10FF)), sim::kAckOk);
        ASSERT_EQ(bus.Send(Block(c.programmed, 0xFF)), sim::kAckOk);
        controller.SetFault({FaultKind::PowerLoss, 1});
        EXPECT_EQ(bus.Write(kBoot, 0, 0xA0, Block(Bytes(128, 0x00))), NVAPI_ERROR);
        EXPECT_EQ(controller.CurrentMode(), c.mode);
        EXPECT_EQ(controller.ApplicationFlash(c.programmed.size()), c.programmed);
        // Only in this case does the bootloader's address answer after the restart.
        if (c.mode == Mode::Bootloader) {
            EXPECT_EQ(bus.Read(kBoot, 0, 0xA0, 4).bytes, Bytes(4, 0x00)) << "reply register cleared";
            // The pass still had 0x1080 to 0x10FF to fill, so without the power loss this block
            // would have been accepted.
            EXPECT_EQ(bus.Send(Block(Bytes(128, 0x00))), sim::kAckBadFrame) << "the pass did not survive";
        }
    }
}

TEST(ProtocolFaults, RefuseCommandCountsFramesAtTheBootloader) {
    Controller controller;  // application running: its frame at 0x92 is not a bootloader command
    NvBus bus(controller);
    // The start frame goes to the application and does not count. The write frame is command 1 and
    // the erase is command 2, the one refused.
    controller.SetFault({FaultKind::RefuseCommand, 2});
    bus.Write(sim::kApplicationAddress, 0, 0xA0, Frame(kStart));
    EXPECT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x10FF)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1000, 0xEFFF)), sim::kAckRefused);
    // Index 3 is the erase frame: before it come the start frame, the write frame and the write's
    // acknowledgement read.
    EXPECT_EQ(controller.Trace()[3].fault, FaultKind::RefuseCommand);
    EXPECT_EQ(controller.ApplicationFlash(4), (Bytes{0x00, 0x20, 0x00, 0x20})) << "refused: not erased";
    EXPECT_EQ(bus.Send(Block(Bytes(128, 0x00))), sim::kAckBadFrame) << "the refused frame closed the pass";
    EXPECT_EQ(bus.Send(Frame(kErase, 0, 0x1000, 0xEFFF)), sim::kAckOk) << "once only";
}

TEST(ProtocolFaults, RefuseBlockWritesNothingAndTheSameBlockMaySucceedLater) {
    ControllerConfig config = ErasedConfig();
    // Counts blocks, so the write frame before them does not use up a position.
    config.fault = {FaultKind::RefuseBlock, 2};
    Controller controller(config);
    NvBus bus(controller);
    ASSERT_EQ(bus.Send(Frame(kWrite, 0, 0x1000, 0x10FF)), sim::kAckOk);
    EXPECT_EQ(bus.Send(Block(Bytes(128, 0x11))), sim::kAckOk);
    EXPECT_EQ(bus.Send(Block(Bytes(128, 0x22))), sim::kAckRefused);
    // The second block of the pass belongs at 0x1000 + 128 = 0x1080, and its bytes are still
    // erased.
    EXPECT_EQ(controller.FlashBytes(0x1080, 128), Bytes(128, 0xFF));
    // The refusal keeps the pass open and its position unchanged, so sending the same block again
    // is enough, with no new write frame. A refused command, in contrast, closes the pass.
    EXPECT_EQ(bus.Send(Block(Bytes(128, 0x22))), sim::kAckOk);
    EXPECT_EQ(controller.FlashBytes(0x1080, 128), Bytes(128, 0x22));
}

TEST(Presence, NoControllerOrNoNvapi) {
    ControllerConfig absent;
    // NVAPI still initializes, but neither of the two addresses answers.
    absent.present = false;
    Controller nobody(absent);
    NvBus bus(nobody);
    EXPECT_EQ(bus.initStatus, NVAPI_OK) << "the driver is there, the card's controller is not";
    for (std::uint8_t address : {sim::kApplicationAddress, kBoot}) {
        EXPECT_EQ(bus.Write(address, 1, 0xA0, {0xF1, 0, 0, 0, 0, 0, 0}), NVAPI_ERROR);
        EXPECT_EQ(bus.Read(address, 0, 0xA0, 4).bytes, Bytes(4, kUntouched));
    }

    ControllerConfig noNvapi;
    // Here the failure comes earlier: Initialize finds no device, so the later calls are turned
    // away as not initialized and nothing is put on the bus.
    noNvapi.nvapiAvailable = false;
    Controller unreachable(noNvapi);
    NvBus bus2(unreachable);
    EXPECT_EQ(bus2.initStatus, NVAPI_NVIDIA_DEVICE_NOT_FOUND);
    EXPECT_EQ(bus2.enumStatus, NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(bus2.Write(sim::kApplicationAddress, 1, 0xA0, {0xF1}), NVAPI_API_NOT_INITIALIZED);
    EXPECT_EQ(unreachable.TransferCount(), 0);
}

}  // namespace
