// Whole updates against the simulated controller on a link that loses, half-delivers and garbles
// transfers: the fuzzer picks the image's size and bytes and a list of faults, each at a transfer of the
// run.
//
// The faults are fair: none can forge the bootloader's acceptance word 01 5A, which no protocol without
// a checksum on its acknowledgements could tell from a true one.
// - dropped: the transfer fails and nothing reaches the controller;
// - failed after delivery: the controller saw the write, or sent the read's answer (of which a part
//   arrives), but the link reports failure;
// - garbled read: one byte of the answer arrives inverted;
// - idle read: nobody drives the bus, the answer reads all FF;
// - the controller's own faults: a refused command or block, a byte inverted on the wire, a bus error,
//   a power loss.
//
// Properties:
// - Only images of 41 to 57,344 bytes pass the size check; no other size is given to the update.
// - "Update Success!" only when the controller's application flash holds the image.
// - After any run, a clean run on the same controller ends "Update Success!" with the image in flash, and
//   the controller back in its application (unless the image's start record reads as erased).
// - Against a controller that accepts everything, every block is addressed inside 0x1000..0xEFFF: each
//   programming or verify frame's range lies inside the application area and each block of its pass
//   starts inside that range.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/firmware_update.h"
#include "core/flash_image.h"
#include "core/iap_frame.h"
#include "framework/headless/desktop.h"
#include "fuzz_support.h"
#include "sim/controller.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class LinkFault { Drop, FailAfterDelivery, GarbleRead, IdleRead, Controller };
constexpr int kLinkFaultKinds = 5;
constexpr int kMaxFaults = 8;
constexpr std::uint32_t kSmallImageSpan = 1024;
constexpr std::size_t kMaxPattern = 16;
// Transfers besides two per block of a clean run (see the update); faults may also land a little past it.
constexpr std::uint32_t kCommandTransfers = 17;
constexpr std::uint32_t kSpareTransfers = 4;
constexpr int kCommandsAtBootloader = 8;

struct PlannedFault {
    LinkFault kind;
    std::uint8_t arg;
};

// RegisterIo over the controller's byte-level bus, with the planned faults at their transfers (from 1).
class FaultyLink final : public RegisterIo {
  public:
    explicit FaultyLink(sim::Controller& controller) : m_controller(controller) {}

    void Plan(std::map<std::uint32_t, PlannedFault> faults) {
        m_faults = std::move(faults);
        m_transfers = 0;
    }

    int Write(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        const PlannedFault* fault = Next();
        if (fault != nullptr && fault->kind == LinkFault::Drop) return 0;
        const NvAPI_Status status = m_controller.BusWrite(devAddress, regSize, regByte, data, length);
        if (fault != nullptr && fault->kind == LinkFault::FailAfterDelivery) return 0;
        return status == NVAPI_OK ? 1 : 0;
    }

    int Read(std::uint8_t devAddress, std::uint8_t regByte, std::uint8_t regSize, std::uint8_t* buffer,
             std::uint8_t length) override {
        const PlannedFault* fault = Next();
        if (fault != nullptr && fault->kind == LinkFault::Drop) return 0;
        Bytes answer(length);
        if (m_controller.BusRead(devAddress, regSize, regByte, answer.data(), length) != NVAPI_OK) return 0;
        if (fault != nullptr && length > 0) {
            switch (fault->kind) {
                case LinkFault::FailAfterDelivery:
                    std::memcpy(buffer, answer.data(), std::min<std::size_t>(fault->arg, length));
                    return 0;
                case LinkFault::GarbleRead:
                    answer[fault->arg % length] = static_cast<std::uint8_t>(~answer[fault->arg % length]);
                    break;
                case LinkFault::IdleRead:
                    std::fill(answer.begin(), answer.end(), 0xFF);
                    break;
                case LinkFault::Drop:
                case LinkFault::Controller:
                    break;
            }
        }
        std::memcpy(buffer, answer.data(), length);
        return 1;
    }

  private:
    const PlannedFault* Next() {
        auto it = m_faults.find(++m_transfers);
        return it == m_faults.end() ? nullptr : &it->second;
    }

    sim::Controller& m_controller;
    std::map<std::uint32_t, PlannedFault> m_faults;
    std::uint32_t m_transfers = 0;
};

// A controller that takes every write and acknowledges every read; it only keeps what was written.
class AcceptingLink final : public RegisterIo {
  public:
    struct Written {
        std::uint8_t devAddress;
        std::uint8_t regSize;
        Bytes bytes;
    };

    int Write(std::uint8_t devAddress, std::uint8_t, std::uint8_t regSize, const std::uint8_t* data,
              std::uint8_t length) override {
        m_written.push_back({devAddress, regSize, Bytes(data, data + length)});
        return 1;
    }
    int Read(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t* buffer, std::uint8_t length) override {
        static const std::uint8_t kAccepted[] = {0x01, 0x5A, 0x00, 0x00};
        for (std::size_t i = 0; i < length; ++i) buffer[i] = i < sizeof kAccepted ? kAccepted[i] : 0xFF;
        return 1;
    }
    const std::vector<Written>& Writes() const { return m_written; }

  private:
    std::vector<Written> m_written;
};

class LastText final : public UpdateObserver {
  public:
    void OnStatus(const wchar_t* text, StatusKind) override { m_text = text; }
    const std::wstring& Text() const { return m_text; }

  private:
    std::wstring m_text;
};

UpdateResult RunUpdate(RegisterIo& io, const FlashImage& image) {
    LastText observer;
    const UpdateResult result = FirmwareUpdate(io, observer).Run(image).result;
    fuzz::Require(result == UpdateResult::Success || result == UpdateResult::Failed,
                  "a run nobody stops ends in success or failure");
    fuzz::Require(observer.Text() == (result == UpdateResult::Success ? L"Update Success!" : L"Update Fail!"),
                  "the last status text tells the result");
    return result;
}

void CheckAddressing(const FlashImage& image) {
    AcceptingLink link;
    fuzz::Require(RunUpdate(link, image) == UpdateResult::Success,
                  "a controller that accepts everything is updated");

    bool passOpen = false;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t block = 0;
    for (const AcceptingLink::Written& w : link.Writes()) {
        if (w.devAddress != IAP_ADDR_BOOTLOADER || w.regSize != 0) continue;
        if (w.bytes.size() == IAP_BLOCK_SIZE) {
            fuzz::Require(passOpen, "a block goes only into a pass a frame opened");
            const std::uint64_t at = std::uint64_t{start} + std::uint64_t{IAP_BLOCK_DATA} * block++;
            fuzz::Require(at <= end, "a block starts inside its pass's range");
            continue;
        }
        // Any other bootloader write is a command frame, and a command closes the pass.
        passOpen = false;
        if (w.bytes.size() < sizeof(IapFrame{}.bytes)) continue;
        IapFrame frame;
        std::memcpy(frame.bytes, w.bytes.data(), sizeof frame.bytes);
        if (frame.wCmd() != IAP_CMD_WRITE) continue;
        start = frame.dwStartAddr();
        end = frame.dwEndAddr();
        fuzz::Require(start >= FLASH_APP_START && start <= end && end <= FLASH_APP_END,
                      "a programming or verify range lies inside 0x1000..0xEFFF");
        passOpen = true;
        block = 0;
    }
}

sim::Fault ControllerFault(std::uint8_t arg, std::uint32_t at, std::uint32_t blocks) {
    switch (arg % 5) {
        case 0:
            return {sim::FaultKind::RefuseCommand, 1 + static_cast<int>(at % kCommandsAtBootloader), 0};
        case 1:
            return {sim::FaultKind::RefuseBlock, 1 + static_cast<int>(at % blocks), 0};
        case 2:
            return {sim::FaultKind::CorruptByte, static_cast<int>(at), arg / 5};
        case 3:
            return {sim::FaultKind::BusError, static_cast<int>(at), 0};
        default:
            return {sim::FaultKind::PowerLoss, static_cast<int>(at), 0};
    }
}

std::uint64_t ImageSize(fuzz::Input& in) {
    switch (in.Byte() % 4) {
        case 0:
        case 1:
            return IMAGE_MIN_SIZE + in.Below(kSmallImageSpan);
        case 2:
            return in.U16();  // both sides of the largest image
        default:
            return in.U64();  // any size a file may have
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    headless::Desktop::Get().Reset();

    const std::uint64_t imageSize = ImageSize(in);
    // Written out rather than taken from the core's constants, so that a changed constant shows here.
    const bool fits = imageSize >= 41 && imageSize <= 57344;
    fuzz::Require((CheckImageSize(imageSize) == ImageSizeCheck::Ok) == fits,
                  "exactly the images of 41 to 57,344 bytes pass the size check");
    if (!fits) return 0;

    Bytes pattern(1 + in.Byte() % kMaxPattern);
    in.Fill(pattern.data(), pattern.size());
    Bytes bytes(imageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()] + (i / pattern.size()) * 7);
    const FlashImage image(bytes);
    const auto size32 = static_cast<std::uint32_t>(imageSize);

    CheckAddressing(image);

    const std::uint32_t blocks = ProgramBlocks(size32) + VerifyBlocks(size32) + 1;
    const std::uint32_t transfers = kCommandTransfers + 2 * blocks + kSpareTransfers;
    std::map<std::uint32_t, PlannedFault> faults;
    sim::Fault controllerFault;
    const int count = in.Byte() % (kMaxFaults + 1);
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<LinkFault>(in.Byte() % kLinkFaultKinds);
        const std::uint32_t at = 1 + in.Below(transfers);
        const std::uint8_t arg = in.Byte();
        if (kind == LinkFault::Controller) {
            if (controllerFault.kind == sim::FaultKind::None)
                controllerFault = ControllerFault(arg, at, blocks);
        } else {
            faults.emplace(at, PlannedFault{kind, arg});
        }
    }

    sim::Controller controller;
    controller.SetFault(controllerFault);
    FaultyLink link(controller);
    link.Plan(faults);
    if (RunUpdate(link, image) == UpdateResult::Success) {
        fuzz::Require(controller.ApplicationFlash(bytes.size()) == bytes,
                      "Update Success! only when the flash holds the image");
    }

    controller.SetFault({});
    link.Plan({});
    fuzz::Require(RunUpdate(link, image) == UpdateResult::Success, "a clean run after any run succeeds");
    fuzz::Require(controller.ApplicationFlash(bytes.size()) == bytes,
                  "a clean run leaves the image in flash");
    const bool startRecordErased =
        std::all_of(bytes.begin(), bytes.begin() + 4, [](std::uint8_t b) { return b == 0xFF; });
    if (!startRecordErased) {
        fuzz::Require(controller.CurrentMode() == sim::Mode::Application,
                      "after a clean run the controller runs its application");
    }
    return 0;
}
