// The Update button: the dialog's front end of the core's firmware update.
#include <cstdint>
#include <optional>
#include <vector>

#include "app/tessik_dlg.h"
#include "core/firmware_update.h"
#include "framework/clock.h"
#include "framework/file.h"
#include "framework/guard.h"
#include "link/device_link.h"

// The status line as the update's observer: every text is set and shown at once; the run holds the thread
// inside a busy scope, so that the window keeps painting and takes no input meanwhile.
class CTessikDlg::StatusLine final : public UpdateObserver {
  public:
    explicit StatusLine(CTessikDlg& dialog) : m_dialog(dialog) {}
    void OnStatus(const wchar_t* text, StatusKind) override { m_dialog.SetStatus(text); }
    void OnBusyBegin() override { m_busy.emplace(); }
    void OnBusyEnd() override { m_busy.reset(); }

  private:
    CTessikDlg& m_dialog;
    std::optional<fw::BusyScope> m_busy;
};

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

    // The image is read once, here: both passes and the closing write run from this snapshot, so a file
    // that changes after it was chosen cannot change what is written. The size is judged on the file's
    // full 64-bit length before anything is read.
    std::uint64_t length = 0;
    std::vector<std::uint8_t> bytes;
    const bool read = fw::RunGuarded([&] {
        CFile file(m_strFilePath.c_str(), CFile::modeRead);
        length = file.GetLength();
        if (CheckImageSize(length) == ImageSizeCheck::Ok) {
            bytes.resize(length);
            file.ReadAll(bytes.data(), static_cast<UINT>(length));
        }
        file.Close();
    });
    if (!read) return;
    if (CheckImageSize(length) != ImageSizeCheck::Ok) {
        SetStatus(L"Invalid image size!");
        return;
    }
    m_nImageSize = static_cast<std::uint32_t>(length);

    StatusLine statusLine(*this);
    const UpdateResult result =
        FirmwareUpdate(m_pLink->Io(), statusLine).Run(FlashImage(std::move(bytes))).result;
    m_bUpdateOk = result == UpdateResult::Success ? TRUE : FALSE;
}
