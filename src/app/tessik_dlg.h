// The main dialog: the front end of the core's identification and update. It owns the file dialog, the
// boxes, the status line, the version log, the keys and the icon; the protocol lives in core/.
#pragma once

#include <cstdint>
#include <string>

#include "app/resource.h"
#include "core/version_log.h"
#include "framework/dialog.h"

class DeviceLink;

class CTessikDlg : public CDialog {
  public:
    explicit CTessikDlg(CDialog* pParent = nullptr);
    ~CTessikDlg() override = default;

    enum { IDD = IDD_TESSIK_DIALOG };

    // --- window side -------------------------------------------------------------------------------------
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL PreTranslateMessage(FwMessage* pMsg) override;
    void OnPaint() override;
    IconHandle OnQueryDragIcon() override;
    BOOL OnCommand(UINT nID, UINT nCode) override;

    // Takes the NUL-terminated text to log; raises the framework's file exception on a file error.
    void WriteVersionLog(const wchar_t* text);

    // Asks the controller who it is (the core's identification) and puts the answer into the status.
    void IdentifyDevice();

    // The Update button: file choice, the image's snapshot, and the core's update with the status line
    // as its observer.
    void OnBnClickedUpdate();
    void RunUpdate();

    IconHandle m_hIcon;
    DeviceLink* m_pLink = nullptr;
    std::wstring m_strStatus;
    BOOL m_bUpdateOk = FALSE;
    std::wstring m_strFilePath;
    std::uint32_t m_nImageSize = 0;

  private:
    class StatusLine;
    void SetStatus(const wchar_t* text);
};

// Room kept in the status text so that progress texts replace it without allocating.
constexpr std::size_t STATUS_CAPACITY = 64;
// How long a status text may be when read back from the control (it never is).
constexpr int STATUS_MAX_CHARS = 30;

// Set to 1 once this process has written the byte-order mark.
extern int g_nLogBomCount;
