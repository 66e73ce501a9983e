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

ExchangePlace CommandPlace(UpdatePhase phase, const IapFrame& frame, std::uint8_t devAddress) {
    ExchangePlace where;
    where.phase = phase;
    where.kind = ExchangeKind::Command;
    where.command = frame.wCmd();
    where.devAddress = devAddress;
    if (frame.byLen() == IAP_LEN_RANGE) {
        where.hasAddress = true;
        where.address = frame.dwStartAddr();
        where.endAddress = frame.dwEndAddr();
    }
    return where;
}

// Block k (from 1) of n, whose first byte belongs at `address`.
ExchangePlace BlockPlace(UpdatePhase phase, std::uint32_t k, std::uint32_t n, std::uint32_t address) {
    ExchangePlace where;
    where.phase = phase;
    where.kind = ExchangeKind::Block;
    where.block = k;
    where.blocks = n;
    where.devAddress = IAP_ADDR_BOOTLOADER;
    where.hasAddress = true;
    where.address = address;
    where.endAddress = address + IAP_BLOCK_DATA - 1;
    return where;
}
}  // namespace

const char* IapCommandName(std::uint16_t command) {
    switch (command) {
        case IAP_CMD_START:
            return "IAP_CMD_START";
        case IAP_CMD_APP_MODE:
            return "IAP_CMD_APP_MODE";
        case IAP_CMD_ERASE:
            return "IAP_CMD_ERASE";
        case IAP_CMD_WRITE:
            return "IAP_CMD_WRITE";
        default:
            return nullptr;
    }
}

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

bool FirmwareUpdate::Stopped(const ExchangePlace& next) {
    if (!m_bStopped && m_observer.StopRequested()) {
        m_bStopped = true;
        ExchangeOutcome stopped;
        stopped.result.outcome = Outcome::Stopped;
        stopped.where = next;
        // A stop is what ends the run, whatever failed before it: reports lead with it.
        if (m_outcome.failure) ++m_outcome.otherFailures;
        m_outcome.failure = stopped;
        PhaseOutcome& phase = m_outcome.phases[static_cast<std::size_t>(next.phase)];
        if (phase.outcome == Outcome::Accepted) phase.outcome = Outcome::Stopped;
    }
    return m_bStopped;
}

bool FirmwareUpdate::Judge(const ExchangeResult& result, const ExchangePlace& where, bool failsRun) {
    if (result.Accepted()) return true;
    PhaseOutcome& phase = m_outcome.phases[static_cast<std::size_t>(where.phase)];
    if (phase.outcome == Outcome::Accepted) phase.outcome = result.outcome;
    if (failsRun) {
        if (m_outcome.failure)
            ++m_outcome.otherFailures;
        else
            m_outcome.failure = ExchangeOutcome{result, where};
    } else {
        if (!m_outcome.tolerated) m_outcome.tolerated = ExchangeOutcome{result, where};
        ++m_outcome.toleratedCount;
    }
    return false;
}

UpdateOutcome FirmwareUpdate::Run(const FlashImage& image) {
    m_outcome = UpdateOutcome{};
    m_observer.OnBusyBegin();
    Status(L"Update start...");
    m_bUpdateOk = true;
    m_bStopped = false;

    // Each phase answers false when the run was stopped in it; the phases after it are then not run.
    const bool ran = EnterBootMode() && EraseFlash() && WriteFlash(image, IAP_MODE_PROGRAM) &&
                     WriteFlash(image, IAP_MODE_VERIFY) && EnterAppMode();
    if (ran) Status(m_bUpdateOk ? L"Update Success!" : L"Update Fail!", StatusKind::Final);
    m_observer.OnBusyEnd();
    if (!ran)
        m_outcome.result = UpdateResult::Interrupted;
    else
        m_outcome.result = m_bUpdateOk ? UpdateResult::Success : UpdateResult::Failed;
    return m_outcome;
}

void FirmwareUpdate::BeginPhase(UpdatePhase phase) {
    m_phase = phase;
    m_outcome.phases[static_cast<std::size_t>(phase)].ran = true;
    m_observer.OnPhase(phase);
}

bool FirmwareUpdate::EnterBootMode() {
    BeginPhase(UpdatePhase::BootEntry);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_START);
    if (Stopped(CommandPlace(m_phase, Tx_IAP, IAP_ADDR_APPLICATION))) return false;
    // The application answers at its reply register, which says nothing of the switch: not judged.
    boot.Command(IAP_ADDR_APPLICATION, Tx_IAP, IAP_LEN_NONE, false);
    fw::SleepMs(BOOT_ENTRY_WAIT_MS);
    const ExchangePlace entry = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    if (Stopped(entry)) return false;
    if (Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true), entry, true)) {
        Status(L"Boot Mode...");
    } else {
        m_bUpdateOk = false;
        Status(L"Boot Mode Error!");
    }
    return true;
}

bool FirmwareUpdate::EraseFlash() {
    BeginPhase(UpdatePhase::Erase);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_APP_START, FLASH_APP_END);
    ExchangePlace where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    if (Stopped(where)) return false;
    if (!Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true), where, true)) {
        m_bUpdateOk = false;
        Status(L"Erase Flash Error!");
        return true;
    }
    // The misspelling is the text users and their scripts have always seen; it stays as it is.
    Status(L"Erase Flash Suceess!");

    Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_INFO_START, FLASH_INFO_END);
    where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    if (Stopped(where)) return false;
    if (!Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true), where, true)) {
        m_bUpdateOk = false;
        Status(L"Erase Flash Error!");
        return true;
    }
    Status(L"Erase Flash OP Success!");

    Tx_IAP = CommandFrame(IAP_CMD_START);
    where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    for (int n = 1; n <= ERASE_SETTLE_STEPS; ++n) {
        if (Stopped(where)) return false;
        fw::SleepMs(ERASE_SETTLE_STEP_MS);
        m_observer.OnBlock(UpdatePhase::Erase, static_cast<std::uint32_t>(n), ERASE_SETTLE_STEPS);
        Status(NumberedText(L"Waiting ... %u", static_cast<unsigned>(n)).text, StatusKind::Counter);
    }

    if (Stopped(where)) return false;
    if (!Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true), where, true)) {
        m_bUpdateOk = false;
        Status(L"IAP Start Error!");
    }
    return true;
}

bool FirmwareUpdate::WriteFlash(const FlashImage& image, std::uint8_t mode) {
    const bool verify = mode == IAP_MODE_VERIFY;
    BeginPhase(verify ? UpdatePhase::Verify : UpdatePhase::Program);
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
    ExchangePlace where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    if (Stopped(where)) return false;
    // A refused write command does not fail the run: the pass sends its blocks all the same, and their
    // acknowledgements decide.
    if (Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true), where, false))
        Status(verify ? L"Verify ..." : L"Program...");
    else
        Status(L"Write Flash Error!");

    ImageCursor file(image);
    file.Read(uDataBuffer, skip);

    const std::uint32_t L = end - start + 1;
    const std::uint32_t blocks = BlocksFor(L);
    for (std::uint32_t k = 0;; ++k) {
        file.Read(uDataBuffer, IAP_BLOCK_DATA);
        where = BlockPlace(m_phase, k + 1, blocks, start + static_cast<std::uint32_t>(IAP_BLOCK_DATA) * k);
        if (Stopped(where)) return false;
        const ExchangeResult block = boot.DataBlock(uDataBuffer);
        m_observer.OnBlock(m_phase, k + 1, blocks);
        if (!Judge(block, where, true)) {
            m_bUpdateOk = false;
            break;
        }
        const auto p = static_cast<std::uint8_t>((IAP_BLOCK_DATA * k * 100) / image.Size());
        Status(NumberedText(verify ? L"Verify... %u" : L"Program... %u", p).text, StatusKind::Counter);
        if (!(IAP_BLOCK_DATA * (k + 1) < L)) break;
    }

    if (verify && m_bUpdateOk) {
        BeginPhase(UpdatePhase::FirstBlock);
        Tx_IAP = RangeFrame(IAP_CMD_WRITE, IAP_MODE_PROGRAM, FLASH_APP_START, FIRST_BLOCK_END);
        where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
        if (Stopped(where)) return false;
        if (!Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, true), where, true))
            m_bUpdateOk = false;
        file.SeekToBegin();
        file.Read(uDataBuffer, IAP_BLOCK_DATA);
        where = BlockPlace(m_phase, 1, 1, FLASH_APP_START);
        if (Stopped(where)) return false;
        const ExchangeResult block = boot.DataBlock(uDataBuffer);
        m_observer.OnBlock(UpdatePhase::FirstBlock, 1, 1);
        if (!Judge(block, where, true)) m_bUpdateOk = false;
    }
    return true;
}

bool FirmwareUpdate::EnterAppMode() {
    BeginPhase(UpdatePhase::AppMode);
    Bootloader boot(m_io);
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_APP_MODE);
    const ExchangePlace where = CommandPlace(m_phase, Tx_IAP, IAP_ADDR_BOOTLOADER);
    if (Stopped(where)) return false;
    // The return to the application never decides the run: after a whole image a controller that refused
    // it starts that image at its next power-up.
    if (!Judge(boot.Command(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, true), where, false))
        Status(L"App Mode Error!");
    return true;
}
