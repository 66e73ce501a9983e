// The firmware update behind the "Update" button: bootloader entry, erase, programming pass, verify pass
// with the closing write of the first block, and the return to the application.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "app/tessik_dlg.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/file.h"
#include "framework/guard.h"

namespace {
constexpr std::uint32_t FLASH_APP_START = 0x1000;
constexpr std::uint32_t FLASH_APP_END = 0xEFFF;
constexpr std::uint32_t FLASH_INFO_START = 0x1FF00000;
constexpr std::uint32_t FLASH_INFO_END = 0x1FF001FF;
// The programming pass leaves the first four bytes (the application's start record) for the closing
// write, so that an interrupted update leaves the controller in its bootloader, not in half an application.
constexpr std::uint32_t PROGRAM_SKIP = 4;
constexpr std::uint32_t VERIFY_SKIP = 40;
constexpr std::uint32_t FIRST_BLOCK_END = FLASH_APP_START + IAP_BLOCK_DATA - 1;

// The controller takes this long to switch from its application to its bootloader.
constexpr std::uint32_t BOOT_ENTRY_WAIT_MS = 200;
// After the erase the bootloader is given 99 steps of this long before programming opens.
constexpr std::uint32_t ERASE_SETTLE_STEP_MS = 50;
constexpr int ERASE_SETTLE_STEPS = 99;

// Shorter images cannot hold the part the verify pass skips; the pass lengths would wrap.
constexpr std::uint32_t IMAGE_MIN_SIZE = VERIFY_SKIP + 1;

// Progress texts are formatted in place: they change at every block.
struct NumberedText {
    wchar_t text[STATUS_CAPACITY];
    NumberedText(const wchar_t* format, unsigned value) {
        std::swprintf(text, STATUS_CAPACITY, format, value);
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
}  // namespace

void CTessikDlg::OnBnClickedUpdate() {
    RunUpdate();
}

void CTessikDlg::RunUpdate() {
    CFileDialog FileDlg(TRUE, L"*", L"*.*", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, L"bin file(*.*)|*.*|",
                        this);
    if (FileDlg.DoModal() != IDOK) {
        UpdateData(FALSE);
        return;
    }
    m_strFilePath = FileDlg.GetPathName();

    std::uint64_t length = 0;
    const bool opened = fw::RunGuarded([&] {
        CFile file(m_strFilePath.c_str(), CFile::modeRead);
        length = file.GetLength();
        file.Close();
    });
    if (!opened) return;
    m_nImageSize = static_cast<std::uint32_t>(length);
    if (m_nImageSize < IMAGE_MIN_SIZE) {
        SetStatus(L"Invalid image size!");
        return;
    }

    fw::BusyScope busy;
    SetStatus(L"Update start...");
    m_bUpdateOk = TRUE;

    EnterBootMode();
    EraseFlash();
    WriteFlash(IAP_MODE_PROGRAM);
    WriteFlash(IAP_MODE_VERIFY);
    EnterAppMode();

    SetStatus(m_bUpdateOk ? L"Update Success!" : L"Update Fail!");
}

void CTessikDlg::EnterBootMode() {
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_START);
    IapCommand(IAP_ADDR_APPLICATION, Tx_IAP, IAP_LEN_NONE, FALSE);
    fw::SleepMs(BOOT_ENTRY_WAIT_MS);
    if (IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, TRUE)) {
        SetStatus(L"Boot Mode...");
    } else {
        m_bUpdateOk = FALSE;
        SetStatus(L"Boot Mode Error!");
    }
}

void CTessikDlg::EraseFlash() {
    IapFrame Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_APP_START, FLASH_APP_END);
    if (!IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, TRUE)) {
        m_bUpdateOk = FALSE;
        SetStatus(L"Erase Flash Error!");
        return;
    }
    SetStatus(L"Erase Flash Suceess!");

    Tx_IAP = RangeFrame(IAP_CMD_ERASE, 0, FLASH_INFO_START, FLASH_INFO_END);
    if (!IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, TRUE)) {
        m_bUpdateOk = FALSE;
        SetStatus(L"Erase Flash Error!");
        return;
    }
    SetStatus(L"Erase Flash OP Success!");

    for (int n = 1; n <= ERASE_SETTLE_STEPS; ++n) {
        fw::SleepMs(ERASE_SETTLE_STEP_MS);
        SetStatus(NumberedText(L"Waiting ... %u", static_cast<unsigned>(n)).text);
    }

    Tx_IAP = CommandFrame(IAP_CMD_START);
    if (IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, TRUE)) {
        UpdateData(FALSE);
    } else {
        m_bUpdateOk = FALSE;
        SetStatus(L"IAP Start Error!");
    }
}

void CTessikDlg::WriteFlash(std::uint8_t mode) {
    const bool verify = mode == IAP_MODE_VERIFY;
    std::uint8_t uDataBuffer[IAP_BLOCK_SIZE];
    std::memset(uDataBuffer, 0, sizeof uDataBuffer);

    const std::uint32_t skip = verify ? VERIFY_SKIP : PROGRAM_SKIP;
    const std::uint32_t start = FLASH_APP_START + skip;
    const std::uint32_t end = m_nImageSize + (FLASH_APP_START - 1);

    IapFrame Tx_IAP = RangeFrame(IAP_CMD_WRITE, mode, start, end);
    if (IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, TRUE))
        m_strStatus = verify ? L"Verify ..." : L"Program...";
    else
        m_strStatus = L"Write Flash Error!";
    UpdateData(FALSE);

    // An image that can no longer be read ends this pass (the framework's box says which file and why);
    // the update can then no longer be trusted.
    const bool passCompleted = fw::RunGuarded([&] {
        CFile file(m_strFilePath.c_str(), CFile::modeRead);
        file.Read(uDataBuffer, skip);

        const std::uint32_t L = end - start + 1;
        for (std::uint32_t k = 0;; ++k) {
            file.Read(uDataBuffer, IAP_BLOCK_DATA);
            if (!SendDataBlock(uDataBuffer)) {
                m_bUpdateOk = FALSE;
                break;
            }
            const auto p = static_cast<std::uint8_t>((IAP_BLOCK_DATA * k * 100) / m_nImageSize);
            SetStatus(NumberedText(verify ? L"Verify... %u" : L"Program... %u", p).text);
            if (!(IAP_BLOCK_DATA * (k + 1) < L)) break;
        }

        if (verify && m_bUpdateOk) {
            Tx_IAP = RangeFrame(IAP_CMD_WRITE, IAP_MODE_PROGRAM, FLASH_APP_START, FIRST_BLOCK_END);
            if (!IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_RANGE, TRUE)) m_bUpdateOk = FALSE;
            file.SeekToBegin();
            file.Read(uDataBuffer, IAP_BLOCK_DATA);
            if (!SendDataBlock(uDataBuffer)) m_bUpdateOk = FALSE;
        }
        file.Close();
    });
    if (!passCompleted) m_bUpdateOk = FALSE;
    UpdateData(FALSE);
}

void CTessikDlg::EnterAppMode() {
    IapFrame Tx_IAP = CommandFrame(IAP_CMD_APP_MODE);
    if (!IapCommand(IAP_ADDR_BOOTLOADER, Tx_IAP, IAP_LEN_NONE, TRUE)) m_strStatus = L"App Mode Error!";
    UpdateData(FALSE);
}
