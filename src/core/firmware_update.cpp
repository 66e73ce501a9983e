#include "core/firmware_update.h"

#include <cstring>
#include <cwchar>

#include "core/bootloader.h"
#include "framework/clock.h"

namespace {
constexpr std::uint32_t FLASH_INFO_START = 0x1FF00000;
constexpr std::uint32_t FLASH_INFO_END = 0x1FF001FF;
constexpr std::uint32_t FIRST_BLOCK_END = FLASH_APP_START + IAP_BLOCK_DATA - 1;

// Commands of a run: start at 0x92 and at 0x90, two erases, start, two pass frames, the closing frame, app
// mode. The settle steps after the erase add the rest of the fixed waits.
constexpr std::uint32_t COMMANDS_PER_RUN = 9;
// Transfers of a successful run besides two per block: the start at 0x92 (its reply read finds the
// application gone), and a write and a read for each of the other eight commands.
constexpr std::uint32_t COMMAND_TRANSFERS_OK = 1 + 2 * (COMMANDS_PER_RUN - 1);

// Longest progress text, "Program... 99", with room to spare.
constexpr std::size_t PROGRESS_TEXT_CAPACITY = 32;

// Progress texts are formatted in place: they change at every block.
struct NumberedText {
    wchar_t text[PROGRESS_TEXT_CAPACITY];
    NumberedText(const wchar_t* format, unsigned value) {
        std::swprintf(text, PROGRESS_TEXT_CAPACITY, format, value);
    }
};

// Every frame starts all zero; a frame without parameters carries its command alone.
IapFrame CommandFrame(std::uint16_t cmd) {
    IapFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.SetCmd(cmd);
    frame.SetLen(IAP_LEN_NONE);
    return frame;
}

IapFrame RangeFrame(std::uint16_t cmd, std::uint8_t mode, std::uint32_t start, std::uint32_t end) {
    IapFrame frame = CommandFrame(cmd);
    frame.SetLen(IAP_LEN_RANGE);
    frame.SetMode(mode);
    frame.SetStartAddr(start);
    frame.SetEndAddr(end);
    return frame;
}

// A pass reads the snapshot as it once read the file: from a position, up to the bytes asked for, into the
// start of the pass's block buffer. Where fewer bytes remain, the rest of the buffer keeps what the previous
// block left there; the blocks on the wire depend on that.
class ImageCursor {
  public:
    explicit ImageCursor(const FlashImage& image) : m_image(image) {}
    void Read(std::uint8_t* to, std::uint32_t count) {
        const std::uint32_t left = m_image.Size() - m_position;
        const std::uint32_t n = count < left ? count : left;
        std::memcpy(to, m_image.Data() + m_position, n);
        m_position += n;
    }
    void SeekToBegin() { m_position = 0; }

  private:
    const FlashImage& m_image;
    std::uint32_t m_position = 0;
};

std::uint32_t BlocksFor(std::uint32_t length) {
    return length == 0 ? 1 : (length + IAP_BLOCK_DATA - 1) / IAP_BLOCK_DATA;
}
}  // namespace

const char* UpdatePhaseName(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::BootEntry:
            return "boot";
        case UpdatePhase::Erase:
            return "erase";
        case UpdatePhase::Program:
            return "program";
        case UpdatePhase::Verify:
            return "verify";
        case UpdatePhase::FirstBlock:
            return "first-block";
        case UpdatePhase::AppMode:
            return "app";
    }
    return "?";
}

std::uint32_t ProgramBlocks(std::uint32_t size) {
    return BlocksFor(size - PROGRAM_SKIP);
}

std::uint32_t VerifyBlocks(std::uint32_t size) {
    return BlocksFor(size - VERIFY_SKIP);
}

std::uint64_t UpdateWaitFloorMs(std::uint32_t size, std::uint32_t transferPauseMs) {
    const std::uint64_t blocks = ProgramBlocks(size) + VerifyBlocks(size) + 1;
    const std::uint64_t fixed = COMMANDS_PER_RUN * IAP_COMMAND_WAIT_MS + BOOT_ENTRY_WAIT_MS +
                                static_cast<std::uint64_t>(ERASE_SETTLE_STEPS) * ERASE_SETTLE_STEP_MS;
    const std::uint64_t transfers = COMMAND_TRANSFERS_OK + 2 * blocks;
    return fixed + blocks * IAP_BLOCK_WAIT_MS + transfers * transferPauseMs;
}

bool FirmwareUpdate::Stopped() {
    if (!m_bStopped && m_observer.StopRequested()) m_bStopped = true;
    return m_bStopped;
}

UpdateResult FirmwareUpdate::Run(const FlashImage& image) {
    m_observer.OnBusyBegin();
    m_observer.OnStatus(L"Update start...");
    m_bUpdateOk = true;
    m_bStopped = false;

    // Each phase answers false when the run was stopped in it; the phases after it are then not run.
    const bool ran = EnterBootMode() && EraseFlash() && WriteFlash(image, IAP_MODE_PROGRAM) &&
                     WriteFlash(image, IAP_MODE_VERIFY) && EnterAppMode();
    if (ran) m_observer.OnStatus(m_bUpdateOk ? L"Update Success!" : L"Update Fail!");
    m_observer.OnBusyEnd();
    if (!ran) return UpdateResult::Interrupted;
    return m_bUpdateOk ? UpdateResult::Success : UpdateResult::Failed;
}

bool FirmwareUpdate::EnterBootMode() {
    m_observer.OnPhase(UpdatePhase::BootEntry);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_START);
    if (Stopped()) return false;
    boot.Command(IAP_ADDR_APPLICATION, Tx_IAP, IAP_LEN_NONE, false);
    fw::SleepMs(BOOT_ENTRY_WAIT_MS);
    if (Stopped()) return false;
    if (boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true)) {
        m_observer.OnStatus(L"Boot Mode...");
    } else {
        m_bUpdateOk = false;
        m_observer.OnStatus(L"Boot Mode Error!");
    }
    return true;
}

bool FirmwareUpdate::EraseFlash() {
    m_observer.OnPhase(UpdatePhase::Erase);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_APP_START, FLASH_APP_END);
    if (Stopped()) return false;
    if (!boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true)) {
        m_bUpdateOk = false;
        m_observer.OnStatus(L"Erase Flash Error!");
        return true;
    }
    // The misspelling is the text users and their scripts have always seen; it stays as it is.
    m_observer.OnStatus(L"Erase Flash Suceess!");

    Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_INFO_START, FLASH_INFO_END);
    if (Stopped()) return false;
    if (!boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true)) {
        m_bUpdateOk = false;
        m_observer.OnStatus(L"Erase Flash Error!");
        return true;
    }
    m_observer.OnStatus(L"Erase Flash OP Success!");

    for (int n = 1; n <= ERASE_SETTLE_STEPS; ++n) {
        if (Stopped()) return false;
        fw::SleepMs(ERASE_SETTLE_STEP_MS);
        m_observer.OnStatus(NumberedText(L"Waiting ... %u", static_cast<unsigned>(n)).text);
    }

    Tx_IAP = CommandFrame(IAP_CMD_START);
    if (Stopped()) return false;
    if (!boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true)) {
        m_bUpdateOk = false;
        m_observer.OnStatus(L"IAP Start Error!");
    }
    return true;
}

bool FirmwareUpdate::WriteFlash(const FlashImage& image, std::uint8_t mode) {
    const bool verify = mode == IAP_MODE_VERIFY;
    const UpdatePhase pass = verify ? UpdatePhase::Verify : UpdatePhase::Program;
    m_observer.OnPhase(pass);
    Bootloader boot(m_io);
    std::uint8_t uDataBuffer[IAP_BLOCK_SIZE];
    std::memset(uDataBuffer, 0, sizeof uDataBuffer);

    // The bootloader compares from 0x1028 on: the verify pass leaves out the image's first 40 bytes (the
    // start record and the head of the vector table behind it). The start record itself is written, and
    // acknowledged, only by the closing write.
    const std::uint32_t skip = verify ? VERIFY_SKIP : PROGRAM_SKIP;
    const std::uint32_t start = FLASH_APP_START + skip;
    const std::uint32_t end = image.Size() + (FLASH_APP_START - 1);

    IapFrame Tx_IAP = RangeFrame(IAP_CMD_WRITE, mode, start, end);
    if (Stopped()) return false;
    if (boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true))
        m_observer.OnStatus(verify ? L"Verify ..." : L"Program...");
    else
        m_observer.OnStatus(L"Write Flash Error!");

    ImageCursor file(image);
    file.Read(uDataBuffer, skip);

    const std::uint32_t L = end - start + 1;
    const std::uint32_t blocks = BlocksFor(L);
    for (std::uint32_t k = 0;; ++k) {
        file.Read(uDataBuffer, IAP_BLOCK_DATA);
        if (Stopped()) return false;
        const int accepted = boot.DataBlock(uDataBuffer);
        m_observer.OnBlock(pass, k + 1, blocks);
        if (!accepted) {
            m_bUpdateOk = false;
            break;
        }
        const auto p = static_cast<std::uint8_t>((IAP_BLOCK_DATA * k * 100) / image.Size());
        m_observer.OnStatus(NumberedText(verify ? L"Verify... %u" : L"Program... %u", p).text);
        if (!(IAP_BLOCK_DATA * (k + 1) < L)) break;
    }

    if (verify && m_bUpdateOk) {
        m_observer.OnPhase(UpdatePhase::FirstBlock);
        Tx_IAP = RangeFrame(IAP_CMD_WRITE, IAP_MODE_PROGRAM, FLASH_APP_START, FIRST_BLOCK_END);
        if (Stopped()) return false;
        if (!boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true)) m_bUpdateOk = false;
        file.SeekToBegin();
        file.Read(uDataBuffer, IAP_BLOCK_DATA);
        if (Stopped()) return false;
        const int accepted = boot.DataBlock(uDataBuffer);
        m_observer.OnBlock(UpdatePhase::FirstBlock, 1, 1);
        if (!accepted) m_bUpdateOk = false;
    }
    return true;
}

bool FirmwareUpdate::EnterAppMode() {
    m_observer.OnPhase(UpdatePhase::AppMode);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_APP_MODE);
    if (Stopped()) return false;
    if (!boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true))
        m_observer.OnStatus(L"App Mode Error!");
    return true;
}
