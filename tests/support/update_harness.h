// Dialog tests that run updates against the simulated controller: the controller behind the NVAPI table,
// its trace on the virtual clock, images written into the working folder, and the status texts of a run.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog_harness.h"
#include "sim/controller.h"

class UpdateHarness : public DialogHarness {
  protected:
    void TearDown() override;

    // A fresh controller with `config`, bound behind NVAPI and timed by the virtual clock.
    sim::Controller& MakeController(sim::ControllerConfig config = {});
    // Writes an image of `size` bytes with a recognisable pattern, first four bytes not all 0xFF.
    std::vector<std::uint8_t> MakeImage(const std::string& name, std::size_t size);
    // Queues: click Update, pick `name` (nullopt: cancel the file dialog).
    void QueueUpdate(const std::optional<std::string>& name);
    // Starts the program; the queued actions are played.
    void Start() { StartProgram(sim::BindNvapiFace(m_controller.get())); }

    // The status texts shown from the first "Update start..." on (texts of later runs included).
    std::vector<std::wstring> RunTexts() const;
    std::wstring Status() const;
    // The transfers since the first "Update start..." was shown.
    std::vector<sim::Transfer> RunTransfers() const;
    // The data written in 130-byte blocks during the run, in order.
    std::vector<std::vector<std::uint8_t>> BlocksSent() const;

    std::unique_ptr<sim::Controller> m_controller;
};
