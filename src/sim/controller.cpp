/*
 * Simulates a flash-programmable device controller on an I2C bus, with its application, its
 * bootloader and two flash areas. Transfers arrive either through an NVAPI-shaped function table
 * or straight through BusWrite and BusRead; both paths meet in State::Exchange, which applies the
 * planned fault, checks the address and passes the bytes to DeliverWrite or DeliverRead. In
 * bootloader mode a write is judged as a command frame or a data block, and the verdict waits in a
 * reply register until the host reads it. A data block counts only after a write command has
 * opened a pass. Copies of a Controller share one State, which is how the bound NVAPI functions
 * and the caller's object see the same device.
 */
#include "sim/controller.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace sim {

namespace {

constexpr std::uint8_t kCmdDeviceType = 0xF1;
constexpr std::uint8_t kIdentificationRegister = 0xA0;

constexpr std::uint16_t kCmdStart = 0x8101;
constexpr std::uint16_t kCmdAppMode = 0x8102;
constexpr std::uint16_t kCmdErase = 0x8103;
constexpr std::uint16_t kCmdWrite = 0x8104;

constexpr std::size_t kFrameHead = 4;           // wCmd, wCmdInv
constexpr std::uint8_t kRangeParamLength = 12;  // byLen of a frame that carries an address range
constexpr std::uint8_t kModeProgram = 0;
constexpr std::uint8_t kModeVerify = 1;

// Both flash ends are inclusive addresses, hence the + 1.
constexpr std::size_t kAppFlashSize = kAppFlashEnd - kAppFlashStart + 1;
constexpr std::size_t kInfoFlashSize = kInfoFlashEnd - kInfoFlashStart + 1;

constexpr std::uint8_t kErased = 0xFF;
// Nobody drives SDA during a read of a register that holds nothing: the pull-up makes every bit 1.
constexpr std::uint8_t kIdleBus = 0xFF;

// CRC-16/XMODEM, bit by bit: the model must not share the program's routine, or a fault in it would agree
// with itself.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // The byte enters at the top of the register, so its highest bit is processed first. For
        // the single byte 0x01 the register starts at 0x0100, seven shifts make it 0x8000, and the
        // eighth shifts that bit out and leaves 0x1021.
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Low byte first: the bytes 0x01 0x81 give 0x8101, which is kCmdStart.
std::uint16_t Word(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Dword(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int. The bytes 00 10 00 00 give 0x1000.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Shorter text is padded with zeros, longer text is cut. Text that fills the whole reply therefore
// has no terminating zero.
std::array<std::uint8_t, kIdentificationLength> TextReply(const std::string& text) {
    std::array<std::uint8_t, kIdentificationLength> reply{};
    std::copy_n(text.begin(), std::min(text.size(), reply.size()), reply.begin());
    return reply;
}

// Both ends are inclusive and must be in order, so last - first + 1 can't wrap for a range that
// passes.
bool InApp(std::uint32_t first, std::uint32_t last) {
    return first >= kAppFlashStart && last <= kAppFlashEnd && first <= last;
}

bool InInfo(std::uint32_t first, std::uint32_t last) {
    return first >= kInfoFlashStart && last <= kInfoFlashEnd && first <= last;
}

}  // namespace

// Everything the simulated device knows, held through a shared_ptr by the Controller objects
// copied from one another. PowerUp resets the volatile part; the flash, the trace and the fault
// plan outlive a restart.
struct Controller::State {
    ControllerConfig config;
    // Until SetClock supplies a clock, each transfer is stamped with time 0.
    std::function<std::uint64_t()> now = [] { return std::uint64_t{0}; };
    std::function<void(const Transfer&)> transferObserver;
    std::function<void(std::uint32_t, std::size_t)> flashObserver;

    std::vector<Transfer> trace;
    // Counts the transfers that reach Exchange, failed ones included. Calls turned away earlier
    // are traced but not counted, and neither ClearTrace nor SetFault resets it.
    int transferCount = 0;
    // Gates the NVAPI path only; a restart of the controller leaves it set.
    bool initialized = false;

    Mode mode = Mode::Application;
    std::vector<std::uint8_t> appFlash = std::vector<std::uint8_t>(kAppFlashSize, kErased);
    std::vector<std::uint8_t> infoFlash = std::vector<std::uint8_t>(kInfoFlashSize, kErased);

    // The bootloader's reply register: what a plain 4-byte read returns until the next command, block or
    // identification request replaces it.
    std::array<std::uint8_t, kAckLength> reply{};
    // Empty until an identification request arrives in the matching mode. Reading doesn't consume
    // it, so the same answer can be read again.
    std::optional<std::array<std::uint8_t, kIdentificationLength>> appIdentification;
    std::optional<std::array<std::uint8_t, kIdentificationLength>> bootIdentification;
    // The register a one-byte write selected for the read that follows (controller.h: what a STOP does).
    std::optional<std::uint8_t> registerPointer;

    // The address range opened by a write command, both ends inclusive. A block carries no address
    // of its own: its place follows from start and the number of blocks accepted so far.
    struct Pass {
        std::uint8_t mode = kModeProgram;
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t nextBlock = 0;
    };
    std::optional<Pass> pass;
    // IAP_CMD_APP_MODE was acknowledged: the bootloader restarts once that acknowledgement has been read.
    bool restartPending = false;

    // One planned fault, struck at most once. Each counter numbers one kind of event, and
    // fault.kind decides which counter is compared with fault.at.
    Fault fault;
    bool faultSpent = false;
    int faultTransfers = 0;
    int faultCommands = 0;
    int faultBlocks = 0;

    // Its address is the one GPU handle this NVAPI hands out.
    char gpuTag = 0;

    // The tag lives inside the shared State, so the handle stays the same for all copies of a
    // Controller and differs between separate devices.
    NvPhysicalGpuHandle Gpu() { return reinterpret_cast<NvPhysicalGpuHandle>(&gpuTag); }

    // Callers raise their counter first, so fault.at = 1 means the very first event. The match is
    // exact: a count that has already passed fault.at does not strike.
    bool FaultDue(FaultKind kind, int count) const {
        return fault.kind == kind && !faultSpent && count == fault.at;
    }

    // Models a restart: volatile state is dropped, then the flash content decides which program
    // runs.
    void PowerUp() {
        reply.fill(0);
        registerPointer.reset();
        appIdentification.reset();
        bootIdentification.reset();
        pass.reset();
        restartPending = false;
        // Four erased bytes at the start of the application area mean there is no application to
        // run. RunUpdate's programming pass leaves exactly these bytes erased until its closing
        // write, so a restart in between comes up in the bootloader.
        const bool appErased =
            std::all_of(appFlash.begin(), appFlash.begin() + 4, [](std::uint8_t b) { return b == kErased; });
        mode = appErased ? Mode::Bootloader : Mode::Application;
    }

    // Checks one address only. A caller that goes on to use a run of bytes must already know that
    // the run stays within one area.
    std::uint8_t* FlashAt(std::uint32_t address) {
        if (address >= kAppFlashStart && address <= kAppFlashEnd) return &appFlash[address - kAppFlashStart];
        if (address >= kInfoFlashStart && address <= kInfoFlashEnd)
            return &infoFlash[address - kInfoFlashStart];
        return nullptr;
    }

    // Called after the bytes are stored, so an observer that reads the flash back sees the new
    // content.
    void FlashChanged(std::uint32_t address, std::size_t length) {
        if (flashObserver) flashObserver(address, length);
    }

    void SetReply(std::uint16_t word) {
        // Bytes 2 and 3 carry nothing the host evaluates; a real bootloader leaves them zero.
        reply = {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8), 0, 0};
    }

    // Returns the fault that refused the frame, if one did.
    FaultKind HandleFrame(const std::vector<std::uint8_t>& bytes) {
        // Malformed frames count too, so fault.at numbers the frames received, not the commands
        // accepted.
        ++faultCommands;
        // Whatever this frame turns out to be, it ends the data blocks of the previous IAP_CMD_WRITE.
        pass.reset();
        // The planned refusal comes before the frame is judged, so a refused erase leaves the
        // flash untouched. The bus transfer itself still succeeds; the host learns of the refusal
        // only by reading the reply.
        if (FaultDue(FaultKind::RefuseCommand, faultCommands)) {
            faultSpent = true;
            SetReply(kAckRefused);
            return FaultKind::RefuseCommand;
        }
        SetReply(JudgeFrame(bytes));
        return FaultKind::None;
    }

    std::uint16_t JudgeFrame(const std::vector<std::uint8_t>& bytes) {
        if (bytes.size() < kFrameHead) return kAckBadFrame;
        const std::uint16_t cmd = Word(&bytes[0]);
        // The second word must be the bitwise complement of the first: 0x8103 needs 0x7EFC. The
        // cast drops the upper bits that ~ sets after promotion to int.
        if (Word(&bytes[2]) != static_cast<std::uint16_t>(~cmd)) return kAckBadFrame;
        std::size_t paramLength = 0;
        if (bytes.size() > kFrameHead) {
            // The length byte counts itself, so a range frame is 4 + 12 = 16 bytes: length at 4,
            // mode at 5, CRC at 6, start at 8 and end at 12.
            paramLength = bytes[4];
            if (bytes.size() != kFrameHead + paramLength || paramLength != kRangeParamLength)
                return kAckBadFrame;
            // The CRC is computed with its own field zeroed, as IapCommand does on the sending
            // side. The copy begins at frame byte 4, so its bytes 2 and 3 are frame bytes 6 and 7.
            std::vector<std::uint8_t> covered(bytes.begin() + kFrameHead, bytes.end());
            covered[2] = 0;
            covered[3] = 0;
            if (Crc16(covered.data(), covered.size()) != Word(&bytes[6])) return kAckBadFrame;
        }
        switch (cmd) {
            case kCmdStart:
                return paramLength == 0 ? kAckOk : kAckBadFrame;
            case kCmdAppMode:
                if (paramLength != 0) return kAckBadFrame;
                // The mode must not change yet: the host still has to read this acknowledgement at
                // the bootloader's address. Exchange carries out the restart.
                restartPending = true;
                return kAckOk;
            case kCmdErase:
                if (paramLength == 0) return kAckBadFrame;
                return Erase(bytes[5], Dword(&bytes[8]), Dword(&bytes[12]));
            case kCmdWrite:
                if (paramLength == 0) return kAckBadFrame;
                return OpenPass(bytes[5], Dword(&bytes[8]), Dword(&bytes[12]));
            default:
                return kAckBadFrame;
        }
    }

    std::uint16_t Erase(std::uint8_t eraseMode, std::uint32_t first, std::uint32_t last) {
        if (eraseMode != 0) return kAckRefused;
        // The bootloader erases whole areas only, as the update asks for them.
        if (first == kAppFlashStart && last == kAppFlashEnd) {
            std::fill(appFlash.begin(), appFlash.end(), kErased);
        } else if (first == kInfoFlashStart && last == kInfoFlashEnd) {
            std::fill(infoFlash.begin(), infoFlash.end(), kErased);
        } else {
            return kAckRefused;
        }
        FlashChanged(first, last - first + 1);
        return kAckOk;
    }

    // Verifying uses the same block sequence as programming; only the stored mode tells JudgeBlock
    // whether to compare or to write.
    std::uint16_t OpenPass(std::uint8_t passMode, std::uint32_t first, std::uint32_t last) {
        if (passMode != kModeProgram && passMode != kModeVerify) return kAckRefused;
        // A range that leaves the flash (an image longer than the application area) is turned away here,
        // so none of its blocks is taken either.
        if (!InApp(first, last) && !InInfo(first, last)) return kAckRefused;
        pass = Pass{passMode, first, last, 0};
        return kAckOk;
    }

    // Unlike a refused command, a refused block leaves the pass open and nextBlock unchanged, so
    // the next block sent is taken for the same address.
    FaultKind HandleBlock(const std::vector<std::uint8_t>& bytes) {
        ++faultBlocks;
        if (FaultDue(FaultKind::RefuseBlock, faultBlocks)) {
            faultSpent = true;
            SetReply(kAckRefused);
            return FaultKind::RefuseBlock;
        }
        SetReply(JudgeBlock(bytes));
        return FaultKind::None;
    }

    std::uint16_t JudgeBlock(const std::vector<std::uint8_t>& bytes) {
        // The CRC covers the full block, including filler beyond the end of the range in a short
        // last block. DeliverWrite sends only writes of kBlockLength bytes here, which keeps the
        // CRC read inside the vector.
        if (Crc16(bytes.data(), kBlockData) != Word(&bytes[kBlockData])) return kAckBadFrame;
        if (!pass) return kAckBadFrame;
        // Computed in 64 bits so that the sum can't wrap. With start 0x1004 and nextBlock 2, the
        // block belongs at 0x1004 + 2 * kBlockData.
        const std::uint64_t first = std::uint64_t{pass->start} + std::uint64_t{kBlockData} * pass->nextBlock;
        if (first > pass->end) return kAckBadFrame;
        // The last block may reach past the range; only the bytes up to the inclusive end count. A
        // range of 0x1004 to 0x1009 takes 6 bytes of its first block.
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlockData, pass->end - first + 1));
        // Never null here: OpenPass accepted the range only if it lay within one area, and first
        // has just been checked against its end.
        std::uint8_t* flash = FlashAt(static_cast<std::uint32_t>(first));
        if (pass->mode == kModeProgram) {
            // Programming can only pull bits to 0; a block that needs a 1 back is refused whole.
            for (std::size_t i = 0; i < count; ++i) {
                // A cell holding 0x0F can't take 0x1F, since 0x0F & 0x1F is 0x0F. Rewriting an
                // equal value passes, which lets the update's closing write send the whole first
                // block over bytes already programmed. Checking all bytes before copying keeps a
                // refused block from being half written.
                if ((flash[i] & bytes[i]) != bytes[i]) return kAckRefused;
            }
            std::copy_n(bytes.begin(), count, flash);
            FlashChanged(static_cast<std::uint32_t>(first), count);
        } else if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count), flash)) {
            return kAckRefused;
        }
        // Reached only by an accepted block, so a refusal never moves the write position.
        ++pass->nextBlock;
        return kAckOk;
    }

    // Only the first data byte is compared, so the padding a host sends after it doesn't matter.
    static bool IsIdentificationRequest(std::uint32_t regSize, std::uint8_t regByte,
                                        const std::vector<std::uint8_t>& bytes) {
        return regSize == 1 && regByte == kIdentificationRegister && !bytes.empty() &&
               bytes[0] == kCmdDeviceType;
    }

    // Returns only a planned refusal, for the trace. A frame or block judged bad on its merits
    // returns None and shows up only in the reply register.
    FaultKind DeliverWrite(std::uint32_t regSize, std::uint8_t regByte,
                           const std::vector<std::uint8_t>& bytes) {
        // A write of the register byte alone only selects the register; every other write ends a selection.
        registerPointer.reset();
        if (regSize == 0 && bytes.size() == kRegisterSelectLength) {
            // Every transfer of the model ends with a STOP; a strict controller loses the selection there.
            if (config.keepsRegisterPointer) registerPointer = bytes[0];
            return FaultKind::None;
        }
        // The application reacts to two writes, the identification request and the parameterless
        // start frame. Anything else at its address is acknowledged on the bus and has no effect.
        if (mode == Mode::Application) {
            if (IsIdentificationRequest(regSize, regByte, bytes)) {
                appIdentification = TextReply(config.deviceType);
                // Configured raw bytes replace the device type text entirely; what they don't fill
                // stays zero.
                if (!config.applicationReply.empty()) {
                    appIdentification->fill(0);
                    std::copy_n(config.applicationReply.begin(),
                                std::min(config.applicationReply.size(), kIdentificationLength),
                                appIdentification->begin());
                }
            } else if (regSize == 0 && bytes.size() == kFrameHead && Word(&bytes[0]) == kCmdStart &&
                       Word(&bytes[2]) == static_cast<std::uint16_t>(~kCmdStart)) {
                // The application jumps to its bootloader, which comes up with nothing to say yet.
                mode = Mode::Bootloader;
                reply.fill(0);
                appIdentification.reset();
                bootIdentification.reset();
                pass.reset();
            }
            return FaultKind::None;
        }
        if (IsIdentificationRequest(regSize, regByte, bytes)) {
            bootIdentification = TextReply(config.bootloaderDeviceType);
            // The head overwrites the last acknowledgement, because both are read from the same
            // register. kIdentificationHead must not exceed the size of reply.
            std::copy_n(bootIdentification->begin(), kIdentificationHead, reply.begin());
            return FaultKind::None;
        }
        if (regSize != 0) return FaultKind::None;
        // Length alone separates the two. A block with a byte missing is therefore judged as a
        // frame, and that also ends the open pass.
        return bytes.size() == kBlockLength ? HandleBlock(bytes) : HandleFrame(bytes);
    }

    std::vector<std::uint8_t> DeliverRead(std::uint32_t regSize, std::uint8_t regByte, std::uint32_t length) {
        // Filling with the idle value first means that bytes beyond what a register holds read as
        // 0xFF, as does a register with no answer.
        std::vector<std::uint8_t> out(length, kIdleBus);
        auto serve = [&out](const std::uint8_t* from, std::size_t available) {
            std::copy_n(from, std::min<std::size_t>(available, out.size()), out.begin());
        };
        const bool registerRead = regSize == 1 && regByte == kIdentificationRegister;
        if (mode == Mode::Application) {
            if (registerRead && appIdentification) serve(appIdentification->data(), kIdentificationLength);
        } else if (regSize == 0) {
            // Reading leaves the reply in place, so a host whose write failed can still read the
            // previous exchange's acknowledgement.
            serve(reply.data(), reply.size());
        } else if (registerRead && bootIdentification) {
            // The bootloader gives its identification as a head in the reply register and the rest here.
            serve(bootIdentification->data() + kIdentificationHead,
                  kIdentificationLength - kIdentificationHead);
        }
        return out;
    }

    std::uint8_t CurrentAddress() const {
        return mode == Mode::Application ? kApplicationAddress : kBootloaderAddress;
    }

    // The observer gets a reference into the trace, which later transfers or ClearTrace can
    // invalidate; it must copy what it wants to keep.
    void Record(Transfer transfer) {
        trace.push_back(std::move(transfer));
        if (transferObserver) transferObserver(trace.back());
    }

    // One transfer on the bus. `data` is read from for a write and filled for a read.
    NvAPI_Status Exchange(Transfer& t, std::uint8_t* data) {
        ++transferCount;
        ++faultTransfers;
        // Decided before PowerUp below can clear registerPointer. A read that follows a register
        // selection fetches that register, not the acknowledgement.
        const bool isAckRead =
            !t.isWrite && t.devAddress == kBootloaderAddress && t.regSize == 0 && !registerPointer;
        // A host that skips the acknowledgement read must still meet the restarted controller, so
        // the restart happens before this transfer's address is checked.
        if (restartPending && !isAckRead) PowerUp();

        FaultKind struck = FaultKind::None;
        for (FaultKind kind : {FaultKind::CorruptByte, FaultKind::BusError, FaultKind::PowerLoss}) {
            if (FaultDue(kind, faultTransfers)) struck = kind;
        }
        if (struck != FaultKind::None) {
            // The fault is spent as soon as its transfer comes, even if that transfer is then not
            // acknowledged for another reason.
            faultSpent = true;
            t.fault = struck;
        }
        // Taken before any corruption, so the trace of a write shows what the host sent. A read is
        // traced after corruption, showing what the host received.
        if (t.isWrite && data != nullptr) t.data.assign(data, data + t.length);

        // A bus error delivers nothing: flash, reply and any register selection stay as they were.
        if (!config.present || struck == FaultKind::BusError) return NVAPI_ERROR;
        // The transfer is lost and the controller restarts, with its mode chosen anew from the
        // flash.
        if (struck == FaultKind::PowerLoss) {
            PowerUp();
            return NVAPI_ERROR;
        }
        // The controller answers at one address at a time; the other is not acknowledged.
        if (t.devAddress != CurrentAddress()) return NVAPI_ERROR;
        // A plain read right after a register selection reads that register.
        std::uint32_t regSize = t.regSize;
        std::uint8_t regByte = t.regByte;
        if (!t.isWrite && regSize == 0 && registerPointer) {
            regSize = 1;
            regByte = *registerPointer;
        }

        auto corrupt = [&](std::vector<std::uint8_t>& bytes) {
            if (struck != FaultKind::CorruptByte || bytes.empty()) return;
            // The index is clamped into the transfer: a negative one hits the first byte, and 50
            // on a 16-byte frame hits byte 15.
            const std::size_t index = std::min<std::size_t>(
                static_cast<std::size_t>(std::max(fault.byteIndex, 0)), bytes.size() - 1);
            // Inverting all bits guarantees a change whatever the byte was: 0x81 becomes 0x7E.
            bytes[index] = static_cast<std::uint8_t>(~bytes[index]);
        };
        if (t.isWrite) {
            std::vector<std::uint8_t> received = t.data;
            corrupt(received);
            const FaultKind refusal = DeliverWrite(regSize, regByte, received);
            if (refusal != FaultKind::None) t.fault = refusal;
        } else {
            std::vector<std::uint8_t> sent = DeliverRead(regSize, regByte, t.length);
            // A selection serves one read only, whether or not that read used it.
            registerPointer.reset();
            corrupt(sent);
            // sent holds exactly t.length bytes, so the caller's buffer must have that much room;
            // with length 0 nothing is copied and data may be null.
            std::copy(sent.begin(), sent.end(), data);
            t.data = std::move(sent);
            // Must follow DeliverRead, because PowerUp clears the reply that this read fetches.
            if (isAckRead && restartPending) PowerUp();
        }
        return NVAPI_OK;
    }

    NvAPI_Status NvapiTransfer(bool isWrite, NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
        Transfer t;
        t.timeMicros = now();
        t.isWrite = isWrite;
        t.gpu = gpu;
        // Stays false for a call turned away by the checks below; such a call is traced but
        // doesn't advance the fault counters.
        t.onBus = false;
        NvAPI_Status status = NVAPI_OK;
        if (info != nullptr) {
            // A shallow copy: the pointers inside still refer to the caller's memory, so the bytes
            // are kept separately in t.data.
            t.record = *info;
            t.devAddress = info->i2cDevAddress;
            t.regSize = info->regAddrSize;
            t.regByte = info->pbI2cRegAddress != nullptr ? *info->pbI2cRegAddress : 0;
            t.length = info->cbSize;
            // What the program tried to write is worth seeing even when NVAPI turns the call away, as long as
            // the record is laid out as we know it.
            if (isWrite && info->version == NV_I2C_INFO_VER3 && info->pbData != nullptr) {
                t.data.assign(info->pbData, info->pbData + info->cbSize);
            }
        }
        // The first failing check decides the status: a null info before Initialize reports the
        // missing initialization, not the bad argument.
        if (!config.nvapiAvailable || !initialized) {
            status = NVAPI_API_NOT_INITIALIZED;
        } else if (info == nullptr) {
            status = NVAPI_INVALID_ARGUMENT;
        } else if (info->version != NV_I2C_INFO_VER3) {
            status = NVAPI_INCOMPATIBLE_STRUCT_VERSION;
        } else if (gpu != Gpu()) {
            status = NVAPI_INVALID_HANDLE;
        } else if (info->regAddrSize > 1 || (info->regAddrSize == 1 && info->pbI2cRegAddress == nullptr) ||
                   (info->cbSize > 0 && info->pbData == nullptr)) {
            status = NVAPI_INVALID_ARGUMENT;
        } else {
            t.onBus = true;
            status = Exchange(t, info->pbData);
        }
        t.status = status;
        Record(std::move(t));
        return status;
    }

    // Direct access to the bus, without NVAPI's checks: it works without Initialize and even when
    // the configuration says NVAPI is unavailable.
    NvAPI_Status BusTransfer(bool isWrite, std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte,
                             std::uint8_t* data, std::uint32_t length) {
        Transfer t;
        t.timeMicros = now();
        t.isWrite = isWrite;
        t.devAddress = address;
        t.regSize = regSize;
        t.regByte = regByte;
        t.length = length;
        if (regSize > 1 || (length > 0 && data == nullptr)) {
            t.onBus = false;
            t.status = NVAPI_INVALID_ARGUMENT;
        } else {
            t.status = Exchange(t, data);
        }
        // Saved first because t is moved into the trace.
        const NvAPI_Status status = t.status;
        Record(std::move(t));
        return status;
    }
};

Controller::Controller(ControllerConfig config) : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    s.config = std::move(config);
    s.fault = s.config.fault;
    // An image longer than the area is cut; a shorter one leaves the remainder erased.
    std::copy_n(s.config.initialFlash.begin(), std::min(s.config.initialFlash.size(), s.appFlash.size()),
                s.appFlash.begin());
    std::copy_n(s.config.initialInfoFlash.begin(),
                std::min(s.config.initialInfoFlash.size(), s.infoFlash.size()), s.infoFlash.begin());
    // Has to come after the flash is loaded, since its first bytes choose the starting mode.
    s.PowerUp();
}

NvAPI_Status Controller::Initialize() {
    if (!m_state->config.nvapiAvailable) return NVAPI_NVIDIA_DEVICE_NOT_FOUND;
    m_state->initialized = true;
    return NVAPI_OK;
}

NvAPI_Status Controller::EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                          NvU32* count) {
    if (!m_state->config.nvapiAvailable || !m_state->initialized) return NVAPI_API_NOT_INITIALIZED;
    if (handles == nullptr || count == nullptr) return NVAPI_INVALID_ARGUMENT;
    // Clears every slot, so the caller's array must have the full NVAPI_MAX_PHYSICAL_GPUS entries
    // even though one handle is returned.
    std::fill(handles, handles + NVAPI_MAX_PHYSICAL_GPUS, nullptr);
    handles[0] = m_state->Gpu();
    *count = 1;
    return NVAPI_OK;
}

NvPhysicalGpuHandle Controller::GpuHandle() const {
    return m_state->Gpu();
}

NvAPI_Status Controller::I2CWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    return m_state->NvapiTransfer(true, gpu, info);
}

NvAPI_Status Controller::I2CRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    return m_state->NvapiTransfer(false, gpu, info);
}

NvAPI_Status Controller::GetBusId(NvPhysicalGpuHandle gpu, NvU32* busId) {
    const State& s = *m_state;
    if (!s.config.nvapiAvailable || !s.initialized) return NVAPI_API_NOT_INITIALIZED;
    // A null handle is an invalid argument, while a non-null foreign one is an invalid handle. On
    // any failure *busId is left unwritten.
    if (busId == nullptr || gpu == nullptr) return NVAPI_INVALID_ARGUMENT;
    if (gpu != m_state->Gpu()) return NVAPI_INVALID_HANDLE;
    if (!s.config.pciKnown) return NVAPI_NO_IMPLEMENTATION;
    *busId = s.config.pciBus;
    return NVAPI_OK;
}

NvAPI_Status Controller::GetBusSlotId(NvPhysicalGpuHandle gpu, NvU32* busSlotId) {
    const State& s = *m_state;
    if (!s.config.nvapiAvailable || !s.initialized) return NVAPI_API_NOT_INITIALIZED;
    if (busSlotId == nullptr || gpu == nullptr) return NVAPI_INVALID_ARGUMENT;
    if (gpu != m_state->Gpu()) return NVAPI_INVALID_HANDLE;
    if (!s.config.pciKnown) return NVAPI_NO_IMPLEMENTATION;
    *busSlotId = s.config.pciSlot;
    return NVAPI_OK;
}

NvAPI_Status Controller::BusWrite(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte,
                                  const std::uint8_t* data, std::uint32_t length) {
    // Exchange only reads from `data` on a write.
    return m_state->BusTransfer(true, address, regSize, regByte, const_cast<std::uint8_t*>(data), length);
}

NvAPI_Status Controller::BusRead(std::uint8_t address, std::uint32_t regSize, std::uint8_t regByte,
                                 std::uint8_t* buffer, std::uint32_t length) {
    return m_state->BusTransfer(false, address, regSize, regByte, buffer, length);
}

std::uint8_t Controller::CurrentAddress() const {
    return m_state->CurrentAddress();
}

// The function must not be empty: unlike the observers it is called without a check, and calling
// an empty std::function throws.
void Controller::SetClock(std::function<std::uint64_t()> now) {
    m_state->now = std::move(now);
}

// Counting starts over, so fault.at is relative to this call. A fault given in the configuration
// counts from construction instead.
void Controller::SetFault(Fault fault) {
    State& s = *m_state;
    s.fault = fault;
    s.faultSpent = false;
    s.faultTransfers = 0;
    s.faultCommands = 0;
    s.faultBlocks = 0;
}

void Controller::SetTransferObserver(std::function<void(const Transfer&)> observer) {
    m_state->transferObserver = std::move(observer);
}

void Controller::SetFlashObserver(std::function<void(std::uint32_t address, std::size_t length)> observer) {
    m_state->flashObserver = std::move(observer);
}

// A live view that grows with each transfer; copy it to compare before and after.
const std::vector<Transfer>& Controller::Trace() const {
    return m_state->trace;
}

void Controller::ClearTrace() {
    m_state->trace.clear();
}

Mode Controller::CurrentMode() const {
    return m_state->mode;
}

std::vector<std::uint8_t> Controller::ApplicationFlash(std::size_t length) const {
    return FlashBytes(kAppFlashStart, length);
}

const std::vector<std::uint8_t>& Controller::InfoFlash() const {
    return m_state->infoFlash;
}

// Returns a copy, cut at the end of the area: starting at kAppFlashEnd with length 10 gives one
// byte. An address outside both areas gives an empty vector.
std::vector<std::uint8_t> Controller::FlashBytes(std::uint32_t address, std::size_t length) const {
    const State& s = *m_state;
    const std::vector<std::uint8_t>* area = nullptr;
    std::uint32_t base = 0;
    if (address >= kAppFlashStart && address <= kAppFlashEnd) {
        area = &s.appFlash;
        base = kAppFlashStart;
    } else if (address >= kInfoFlashStart && address <= kInfoFlashEnd) {
        area = &s.infoFlash;
        base = kInfoFlashStart;
    } else {
        return {};
    }
    const std::size_t offset = address - base;
    const std::size_t count = std::min(length, area->size() - offset);
    return std::vector<std::uint8_t>(area->begin() + static_cast<std::ptrdiff_t>(offset),
                                     area->begin() + static_cast<std::ptrdiff_t>(offset + count));
}

int Controller::TransferCount() const {
    return m_state->transferCount;
}

// Flash, trace, fault plan and NVAPI initialization all survive, as does the device's GPU handle.
void Controller::PowerCycle() {
    m_state->PowerUp();
}

namespace {

// The controllers behind the NVAPI face, one per GPU in NVAPI's order. Bound before the program starts
// NVAPI and never changed while it runs, so that runs on different GPUs may call the face from threads of
// their own: each call reaches only its own GPU's controller.
std::vector<Controller>& Bound() {
    static std::vector<Controller> bound;
    return bound;
}

// The controller whose GPU handle `gpu` is; a handle this NVAPI never gave out reaches the first, which
// turns it away as an invalid handle (and traces the attempt).
Controller* ControllerOf(NvPhysicalGpuHandle gpu) {
    std::vector<Controller>& bound = Bound();
    if (bound.empty()) return nullptr;
    for (Controller& controller : bound)
        if (controller.GpuHandle() == gpu) return &controller;
    return &bound.front();
}

NvAPI_Status FaceInitialize() {
    std::vector<Controller>& bound = Bound();
    if (bound.empty()) return NVAPI_LIBRARY_NOT_FOUND;
    NvAPI_Status status = NVAPI_OK;
    for (Controller& controller : bound) status = controller.Initialize();
    return status;
}

NvAPI_Status FaceEnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count) {
    std::vector<Controller>& bound = Bound();
    if (bound.empty()) return NVAPI_API_NOT_INITIALIZED;
    // The first controller checks the arguments, clears the array and fills slot 0, so the loop
    // starts at 1. Three bound controllers give slots 0 to 2 and a count of 3.
    const NvAPI_Status status = bound.front().EnumPhysicalGPUs(handles, count);
    if (status != NVAPI_OK) return status;
    for (std::size_t i = 1; i < bound.size() && i < NVAPI_MAX_PHYSICAL_GPUS; ++i)
        handles[i] = bound[i].GpuHandle();
    *count = static_cast<NvU32>(std::min<std::size_t>(bound.size(), NVAPI_MAX_PHYSICAL_GPUS));
    return NVAPI_OK;
}

NvAPI_Status FaceI2CWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    Controller* controller = ControllerOf(gpu);
    return controller != nullptr ? controller->I2CWrite(gpu, info) : NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status FaceI2CRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    Controller* controller = ControllerOf(gpu);
    return controller != nullptr ? controller->I2CRead(gpu, info) : NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status FaceGetBusId(NvPhysicalGpuHandle gpu, NvU32* busId) {
    Controller* controller = ControllerOf(gpu);
    return controller != nullptr ? controller->GetBusId(gpu, busId) : NVAPI_API_NOT_INITIALIZED;
}

NvAPI_Status FaceGetBusSlotId(NvPhysicalGpuHandle gpu, NvU32* busSlotId) {
    Controller* controller = ControllerOf(gpu);
    return controller != nullptr ? controller->GetBusSlotId(gpu, busSlotId) : NVAPI_API_NOT_INITIALIZED;
}

}  // namespace

// A null controller binds an empty list, and FaceInitialize then reports NVAPI_LIBRARY_NOT_FOUND,
// as on a machine without NVAPI.
NvapiTable BindNvapiFace(Controller* controller) {
    return BindNvapiFace(controller != nullptr ? std::vector<Controller*>{controller}
                                               : std::vector<Controller*>{});
}

// The pointers must not be null. The bound copies share their State with the caller's objects, so
// the caller can inspect flash and trace while the program uses the table.
NvapiTable BindNvapiFace(const std::vector<Controller*>& controllers) {
    std::vector<Controller>& bound = Bound();
    // Replaces the earlier binding for tables already handed out as well, since they all hold the
    // same functions.
    bound.clear();
    for (Controller* controller : controllers) bound.push_back(*controller);
    return NvapiTable{FaceInitialize, FaceEnumPhysicalGPUs, FaceI2CWrite,
                      FaceI2CRead,    FaceGetBusId,         FaceGetBusSlotId};
}

}  // namespace sim
