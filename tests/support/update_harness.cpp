/*
 * Puts a simulated controller behind the dialog and picks out of the records what belongs to an
 * update. MakeController must come before Start, RunTransfers and BlocksSent, which use the
 * controller. Desktop events and transfers are compared by time, so both have to be stamped by the
 * same virtual clock.
 */
#include "update_harness.h"

#include <fstream>

#include "app/resource.h"
#include "framework/clock.h"

void UpdateHarness::TearDown() {
    // Unbound while the controller still exists; the fixture destroys it after TearDown.
    sim::BindNvapiFace(nullptr);
    DialogHarness::TearDown();
}

sim::Controller& UpdateHarness::MakeController(sim::ControllerConfig config) {
    m_controller = std::make_unique<sim::Controller>(std::move(config));
    m_controller->SetClock([] { return fw::NowMicros(); });
    return *m_controller;
}

std::vector<std::uint8_t> UpdateHarness::MakeImage(const std::string& name, std::size_t size) {
    std::vector<std::uint8_t> image(size);
    // The low byte of i * 31 + 7 repeats every 256 bytes, and the XOR makes the pages differ:
    // offset 0 gives 07, offset 256 gives 06.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 8));
    if (size >= 4) image[0] = 0x00;  // a start record the power-up rule takes for an application
    WriteFileBytes(name, image);
    return image;
}

void UpdateHarness::QueueUpdate(const std::optional<std::string>& name) {
    desktop().QueueAction({headless::UserAction::Click, IDC_BUTTON_UPDATE});
    if (name)
        desktop().QueueFileDialogAnswer(std::wstring(name->begin(), name->end()));
    else
        desktop().QueueFileDialogAnswer(std::nullopt);
}

std::vector<std::wstring> UpdateHarness::RunTexts() const {
    std::vector<std::wstring> all = headless::Desktop::Get().TextsOf(IDC_STATIC_STATUS);
    // Without a start text the result is empty.
    auto first = std::find(all.begin(), all.end(), L"Update start...");
    return {first, all.end()};
}

std::wstring UpdateHarness::Status() const {
    return headless::Desktop::Get().ControlText(IDC_STATIC_STATUS);
}

std::vector<sim::Transfer> UpdateHarness::RunTransfers() const {
    // If no run started, this value keeps out every transfer with an earlier time.
    std::uint64_t start = UINT64_MAX;
    for (const headless::Event& e : headless::Desktop::Get().Events())
        if (e.kind == headless::Event::Text && e.text == L"Update start...") {
            start = e.timeMicros;
            break;
        }
    std::vector<sim::Transfer> out;
    for (const sim::Transfer& t : m_controller->Trace())
        if (t.timeMicros >= start) out.push_back(t);
    return out;
}

std::vector<std::vector<std::uint8_t>> UpdateHarness::BlocksSent() const {
    std::vector<std::vector<std::uint8_t>> blocks;
    for (const sim::Transfer& t : RunTransfers())
        if (t.isWrite && t.length == 130) blocks.push_back(t.data);
    return blocks;
}
