// The main dialog. Besides its user-interface side it carries the controller work: the link requests,
// the identification at start, the version log, the bootloader exchange and the update.
#pragma once

#include <cstdint>
#include <string>

#include "app/resource.h"
#include "framework/dialog.h"
#include "protocol/iap_frame.h"

class DeviceLink;

class CTessikDlg : public CDialog {
  public:
    explicit CTessikDlg(CDialog* pParent = nullptr);
    ~CTessikDlg() override = default;

    enum { IDD = IDD_TESSIK_DIALOG };

    // --- user-interface side (app/) ------------------------------------------------------------------
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL PreTranslateMessage(FwMessage* pMsg) override;
    void OnPaint() override;
    IconHandle OnQueryDragIcon() override;
    BOOL OnCommand(UINT nID, UINT nCode) override;

    // Takes the NUL-terminated text to log; raises the framework's file exception on a file error.
    void WriteVersionLog(const wchar_t* text);

    // --- link requests (protocol/) -------------------------------------------------------------------
    int DeviceWrite(unsigned devAddress, unsigned regByte, unsigned regSize, std::uint8_t* data,
                    unsigned length);
    int DeviceRead(unsigned devAddress, unsigned regByte, unsigned regSize, std::uint8_t* buffer,
                   unsigned length);

    // --- identification (protocol/) ------------------------------------------------------------------
    void IdentifyDevice();

    // --- bootloader exchange (protocol/) -------------------------------------------------------------
    static std::uint16_t Crc16Byte(unsigned value);
    static std::uint16_t Crc16(std::uint16_t crc, const std::uint8_t* data, std::size_t length);
    int IapCommand(std::uint8_t devAddress, IapFrame& frame, std::uint8_t paramLength, BOOL bWaitAck);
    // Sends one 130-byte block (CRC written into its last two bytes) and judges its acknowledgement.
    int SendDataBlock(std::uint8_t* uDataBuffer);

    // --- update (protocol/) --------------------------------------------------------------------------
    void OnBnClickedUpdate();
    void RunUpdate();
    void EnterBootMode();
    void EraseFlash();
    void WriteFlash(std::uint8_t mode);
    void EnterAppMode();

    IconHandle m_hIcon;
    DeviceLink* m_pLink = nullptr;
    std::wstring m_strStatus;
    BOOL m_bUpdateOk = FALSE;
    std::wstring m_strFilePath;
    std::uint32_t m_nImageSize = 0;

  private:
    void SetStatus(const wchar_t* text);
};

// The version log's file name, in the working directory.
#define VERSION_LOG_FILE L"FwVersionLog.txt"
// Above this size (compared before a record is appended) the user is warned at every start.
constexpr std::uint64_t VERSION_LOG_WARN_SIZE = 500 * 1024;
// Room kept in the status text so that progress texts replace it without allocating.
constexpr std::size_t STATUS_CAPACITY = 64;
// How long a status text may be when read back from the control (it never is).
constexpr int STATUS_MAX_CHARS = 30;

// Set to 1 once this process has written the byte-order mark.
extern int g_nLogBomCount;
