#include "core/firmware_update.h"

#include <cstring>
#include <cwchar>

#include "core/bootloader.h"
#include "framework/clock.h"

namespace {
constexpr std::uint32_t FLASH_INFO_START = 0x1FF00000;
constexpr std::uint32_t FLASH_INFO_END = 0x1FF001FF;
constexpr std::uint32_t FIRST_BLOCK_END = FLASH_APP_START + IAP_BLOCK_DATA - 1;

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

namespace {
// A command exchange on a link that pauses after every transfer: the write, the wait, the read.
std::uint64_t CommandFloorMs(std::uint32_t pauseMs) {
    return IAP_COMMAND_WAIT_MS + 2 * pauseMs;
}
std::uint64_t BlockFloorMs(std::uint32_t pauseMs) {
    return IAP_BLOCK_WAIT_MS + 2 * pauseMs;
}

// The floor of each phase of a successful run, in the order they run.
std::uint64_t PhaseFloorMs(std::uint32_t size, std::uint32_t pauseMs, UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::BootEntry:
            // The application jumps at once: the reply read at 0x92 finds nobody and takes no pause.
            return IAP_COMMAND_WAIT_MS + pauseMs + BOOT_ENTRY_WAIT_MS + CommandFloorMs(pauseMs);
        case UpdatePhase::Erase:
            return 3 * CommandFloorMs(pauseMs) +
                   static_cast<std::uint64_t>(ERASE_SETTLE_STEPS) * ERASE_SETTLE_STEP_MS;
        case UpdatePhase::Program:
            return CommandFloorMs(pauseMs) + ProgramBlocks(size) * BlockFloorMs(pauseMs);
        case UpdatePhase::Verify:
            return CommandFloorMs(pauseMs) + VerifyBlocks(size) * BlockFloorMs(pauseMs);
        case UpdatePhase::FirstBlock:
            return CommandFloorMs(pauseMs) + BlockFloorMs(pauseMs);
        case UpdatePhase::AppMode:
            return CommandFloorMs(pauseMs);
    }
    return 0;
}

constexpr UpdatePhase kPhases[] = {UpdatePhase::BootEntry, UpdatePhase::Erase,      UpdatePhase::Program,
                                   UpdatePhase::Verify,    UpdatePhase::FirstBlock, UpdatePhase::AppMode};
}  // namespace

std::uint64_t UpdateWaitFloorMs(std::uint32_t size, std::uint32_t transferPauseMs) {
    std::uint64_t floor = 0;
    for (UpdatePhase phase : kPhases) floor += PhaseFloorMs(size, transferPauseMs, phase);
    return floor;
}

std::uint64_t UpdateFloorBeforeMs(std::uint32_t size, std::uint32_t transferPauseMs, UpdatePhase phase,
                                  std::uint32_t blocksDone) {
    std::uint64_t floor = 0;
    for (UpdatePhase earlier : kPhases) {
        if (earlier == phase) break;
        floor += PhaseFloorMs(size, transferPauseMs, earlier);
    }
    if (blocksDone == 0) return floor;
    switch (phase) {
        case UpdatePhase::Erase:
            // Both erases are done once the settle steps count.
            return floor + 2 * CommandFloorMs(transferPauseMs) +
                   blocksDone * std::uint64_t{ERASE_SETTLE_STEP_MS};
        case UpdatePhase::Program:
        case UpdatePhase::Verify:
        case UpdatePhase::FirstBlock:
            return floor + CommandFloorMs(transferPauseMs) + blocksDone * BlockFloorMs(transferPauseMs);
        case UpdatePhase::BootEntry:
        case UpdatePhase::AppMode:
            return floor;
    }
    return floor;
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
        m_observer.OnBlock(UpdatePhase::Erase, static_cast<std::uint32_t>(n), ERASE_SETTLE_STEPS);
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
