// What every dialog-level test starts from: a fresh headless desktop with the program's dialog template,
// a fresh working folder, a fresh device link over the NVAPI the test chose, and a new process's log state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/headless/desktop.h"
#include "link/nvapi.h"

class DialogHarness : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program as a user would: the application object runs the dialog modally, the queued
    // actions are played, and the dialog is closed.
    void StartProgram(const NvapiTable& nvapi);

    headless::Desktop& desktop() { return headless::Desktop::Get(); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::vector<std::uint8_t> ReadFileBytes(const std::string& name) const;
    void WriteFileBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

    std::string m_dir;
    // Where the named device locks of this test live (LockNamedDevice), apart from the working folder.
    std::string m_lockDir;
};

// The UTF-16LE bytes of an ASCII text.
std::vector<std::uint8_t> Utf16Le(const std::string& ascii);
