// The Update button: the dialog's front end of the core's firmware update.
#include <cstdint>
#include <optional>
#include <vector>

#include "app/tessik_dlg.h"
#include "core/firmware_update.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/file.h"
#include "framework/guard.h"
#include "link/device_link.h"
#include "link/device_lock.h"

namespace {
// Shown when another Drevik program holds the card: two programs' frames would interleave on the bus and
// could leave the controller with half of each image.
constexpr wchar_t kDeviceBusyText[] =
    L"Another program is updating this card's lighting controller. Wait until it has finished, then press "
    L"Update again.";
}  // namespace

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

    // Held until after the final status text: the lock of GPU 0, the card the dialog's link drives, keyed on
    // its PCI place like every Drevik program's. A lock that cannot even be tried (the system refuses to
    // make it) protects nothing either way; the update then runs as it always has rather than leave the
    // dialog unable to update at all.
    const LockAttempt lock = LockNamedDevice(GpuLockName(m_pLink->GpuPciOf(0), 0));
    if (lock.state == LockState::Busy) {
        AfxMessageBox(kDeviceBusyText, MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    m_nImageSize = static_cast<std::uint32_t>(length);

    StatusLine statusLine(*this);
    const UpdateResult result =
        FirmwareUpdate(m_pLink->Io(), statusLine).Run(FlashImage(std::move(bytes))).result;
    m_bUpdateOk = result == UpdateResult::Success ? TRUE : FALSE;
}
