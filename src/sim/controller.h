// A model of the lighting controller on the GPU's I2C bus: its application firmware at 0x92, its
// bootloader at 0x90, its flash, and faults on demand. It sits behind the NVAPI table, so the link and the
// dialog run against it unchanged. See README.md for what it models and how to configure it.
//
// Nobody here can check on the real controller whether it keeps its register pointer across a STOP, so
// the model plays both (ControllerConfig::keepsRegisterPointer):
// - It keeps it (the default). NVIDIA's Linux driver carries every message of an I2C_RDWR call as a
//   transaction of its own, START to STOP, so a split register read reaches the controller as
//   `S 0x92 reg P` and then `S 0x93 data P`. The model takes a write of the register byte alone (a one-byte
//   write with no register, which no frame of the protocol is) as selecting that register, and the plain
//   read that follows, in a transaction of its own, as a read of it. Any other write, and that read, end
//   the selection, so the plain reads of the bootloader's reply register that come later are unchanged.
// - It forgets it ("strict"): the STOP after the one-byte write ends the selection, and the STOP leaves
//   selected what a plain read always reads: the reply register in the bootloader, nothing in the
//   application (whose plain reads bring the idle bus, 0xFF). A split register read then brings those
//   bytes, not the register's.
// A read with register size 1 (NVAPI's register reads, and i2c-dev's SMBus I2C-block read through NVIDIA's
// driver) is one transaction in the combined format, `S addr W reg Sr addr R data P`: the register byte
// and the read with a repeated start and no STOP between, so it reads the register in either mode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/nvapi.h"

namespace sim {

constexpr std::uint8_t kApplicationAddress = 0x92;
constexpr std::uint8_t kBootloaderAddress = 0x90;

// Flash of the model: the application area and the 512-byte information area the update also erases.
constexpr std::uint32_t kAppFlashStart = 0x1000;
constexpr std::uint32_t kAppFlashEnd = 0xEFFF;  // inclusive
constexpr std::uint32_t kInfoFlashStart = 0x1FF00000;
constexpr std::uint32_t kInfoFlashEnd = 0x1FF001FF;  // inclusive

constexpr std::uint16_t kAckOk = 0x5A01;
constexpr std::uint16_t kAckBadFrame = 0x5A02;  // complement or CRC wrong, unknown command, no open pass
constexpr std::uint16_t kAckRefused = 0x5A03;   // flash refused: a bit would need setting, verify mismatch

enum class Mode { Application, Bootloader };

enum class FaultKind {
    None,
    RefuseCommand,  // the k-th command frame (from 1, counted at 0x90) is answered with a refusal
    RefuseBlock,    // the k-th data block (from 1) is answered with a refusal
    CorruptByte,    // on the n-th transfer (from 1) one byte on the wire is flipped (bytes written or read)
    BusError,       // the n-th transfer (from 1) fails with a non-zero NVAPI status and does nothing
    PowerLoss,      // at the n-th transfer (from 1) the controller loses power: the transfer fails, the flash
                    // is kept, and the controller comes back up by the power-up rule
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int at = 0;         // k or n as above
    int byteIndex = 0;  // CorruptByte: which byte of the transfer is inverted (clamped to its last byte)
};

// A fault's count starts with the controller (config.fault) or at the SetFault call, and the fault
// strikes once.

struct ControllerConfig {
    bool present = true;         // false: nothing answers on the bus (every transfer: NVAPI_ERROR)
    bool nvapiAvailable = true;  // false: Initialize answers NVAPI_NVIDIA_DEVICE_NOT_FOUND
    // false: the register pointer does not survive a STOP (see the top of this file).
    bool keepsRegisterPointer = true;
    // The GPU's place as NvAPI_GPU_GetBusId and NvAPI_GPU_GetBusSlotId answer it; pciKnown false: both
    // answer NVAPI_NO_IMPLEMENTATION, as a driver that cannot tell.
    bool pciKnown = true;
    NvU32 pciBus = 1;
    NvU32 pciSlot = 0;
    // The application's 32-byte identification reply. Empty: the device type text below, zero-filled.
    std::vector<std::uint8_t> applicationReply;
    std::string deviceType = "N3070-LED-CTRL V2.4";
    // The bootloader's device type text (its head and rest), zero-filled to 32 bytes.
    std::string bootloaderDeviceType = "N3070-LED-BOOT V1.0";
    // Initial flash content of the application area from 0x1000; the rest is erased (0xFF). The default
    // is a small valid application so that the controller powers up in its application.
    std::vector<std::uint8_t> initialFlash = {0x00, 0x20, 0x00, 0x20, 0x41, 0x10, 0x00, 0x00};
    // Initial content of the information area from 0x1FF00000; the rest is erased (0xFF).
    std::vector<std::uint8_t> initialInfoFlash;
    Fault fault;
};

// One NVAPI I2C transfer as the bus saw it.
struct Transfer {
    std::uint64_t timeMicros = 0;  // the clock's time when the transfer was made
    bool isWrite = false;
    std::uint8_t devAddress = 0;
    std::uint32_t regSize = 0;
    std::uint8_t regByte = 0;        // the byte pbI2cRegAddress points at
    std::vector<std::uint8_t> data;  // written bytes, or the bytes delivered by a read
    std::uint32_t length = 0;        // cbSize
    NvAPI_Status status = NVAPI_OK;
    NV_I2C_INFO_V3 record{};  // the record as handed over (its pointers are not to be followed)
    NvPhysicalGpuHandle gpu = nullptr;
    // The fault that struck this transfer (a refused frame or block is marked on the write that carried it).
    FaultKind fault = FaultKind::None;
    // False for a call NVAPI turned away before the bus (bad record, handle, not initialised): it is traced
    // but not counted as a transfer.
    bool onBus = true;
};

// Sizes of what travels on the bus.
constexpr std::size_t kIdentificationLength = 32;
constexpr std::size_t kIdentificationHead = 4;
constexpr std::size_t kAckLength = 4;
constexpr std::size_t kBlockData = 128;
constexpr std::size_t kBlockLength = kBlockData + 2;
// A write of this many bytes with no register selects a register (while the pointer survives a STOP).
constexpr std::size_t kRegisterSelectLength = 1;

// Copies of a Controller share one controller (one bus, one flash).
class Controller {
  public:
    explicit Controller(ControllerConfig config = {});

    // The NVAPI calls, as the NVAPI face forwards them. On its own a controller is one GPU, whose handle is
    // GpuHandle(); EnumPhysicalGPUs answers that one.
    NvAPI_Status Initialize();
    NvAPI_Status EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count);
    NvAPI_Status I2CWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);
    NvAPI_Status I2CRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);
    NvAPI_Status GetBusId(NvPhysicalGpuHandle gpu, NvU32* busId);
    NvAPI_Status GetBusSlotId(NvPhysicalGpuHandle gpu, NvU32* busSlotId);
    NvPhysicalGpuHandle GpuHandle() const;

    // The byte-level bus, for faces that carry no NVAPI record (the USB face). Traced and counted like the
    // NVAPI transfers, with an empty record and no GPU handle. USB carries no address: such a face passes
    // CurrentAddress().
    NvAPI_Status BusWrite(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte,
                          const std::uint8_t* data, std::uint32_t length);
    NvAPI_Status BusRead(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte,
                         std::uint8_t* buffer, std::uint32_t length);
    // 0x92 while the application runs, 0x90 in the bootloader.
    std::uint8_t CurrentAddress() const;

    // Time source for the trace (microseconds). Default: always 0.
    void SetClock(std::function<std::uint64_t()> now);
    void SetFault(Fault fault);
    // Called after every traced transfer, and after every change of flash with the first address and the
    // number of bytes changed (both within one area). For hosts that mirror the model into files.
    void SetTransferObserver(std::function<void(const Transfer&)> observer);
    void SetFlashObserver(std::function<void(std::uint32_t address, std::size_t length)> observer);

    // Inspection.
    const std::vector<Transfer>& Trace() const;
    void ClearTrace();
    Mode CurrentMode() const;
    // `length` bytes of the application area from 0x1000.
    std::vector<std::uint8_t> ApplicationFlash(std::size_t length) const;
    const std::vector<std::uint8_t>& InfoFlash() const;
    // `length` bytes from `address`, clamped to the area (application or information) that holds it; empty
    // outside both.
    std::vector<std::uint8_t> FlashBytes(std::uint32_t address, std::size_t length) const;
    // Transfers the bus saw since construction (the numbering the transfer faults use when set with the
    // controller); calls NVAPI turned away before the bus are traced but not counted.
    int TransferCount() const;

    // Simulates switching the card off and on: the power-up rule decides the mode.
    void PowerCycle();

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The NVAPI table whose calls reach `controller` (one bound controller at a time; null unbinds, after
// which every call answers NVAPI_LIBRARY_NOT_FOUND or NVAPI_API_NOT_INITIALIZED). The binding shares the
// controller's state, so the table stays safe to call after the Controller object itself is gone.
NvapiTable BindNvapiFace(Controller* controller);
// The same with several GPUs, one controller each, enumerated in this order; Initialize starts them all
// (NVAPI is there when the first's configuration says so), and each I2C call reaches the controller of its
// GPU handle only. Calls for different GPUs may come from different threads at once; the binding itself
// must not change while any call is under way.
NvapiTable BindNvapiFace(const std::vector<Controller*>& controllers);

}  // namespace sim
