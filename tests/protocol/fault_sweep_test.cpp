// Every fault at every transfer of a small update: a run may fail, but it never claims success over a
// flash that differs from the image, and a clean run afterwards always brings the controller back.
#include <gtest/gtest.h>

#include <iostream>

#include "app/resource.h"
#include "update_harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::FaultKind;

class FaultSweep : public UpdateHarness {
  protected:
    struct Outcome {
        std::wstring first;  // final text of the faulty run
        Bytes flashAfterFirst;
        std::wstring second;  // final text of the clean run that follows
        Bytes flashAfterSecond;
    };

    Outcome Run(sim::Fault fault, std::size_t imageSize) {
        desktop().Reset();
        desktop().DefineTemplate(IDD_TESSIK_DIALOG,
                                 {{IDC_STATIC_STATUS, L"", false}, {IDC_BUTTON_UPDATE, L"Update", true}});
        desktop().SetWorkingDirectory(m_dir);
        sim::ControllerConfig config;
        config.fault = fault;
        MakeController(config);
        Outcome o;
        QueueUpdate("fw.bin");
        desktop().QueueAction({headless::UserAction::Call, 0, [&] {
                                   o.first = Status();
                                   o.flashAfterFirst = m_controller->ApplicationFlash(imageSize);
                                   m_controller->SetFault({});
                               }});
        QueueUpdate("fw.bin");
        Start();
        o.second = Status();
        o.flashAfterSecond = m_controller->ApplicationFlash(imageSize);
        return o;
    }
};

TEST_F(FaultSweep, NoFalseSuccessAndAlwaysAWayBack) {
    constexpr std::size_t kSize = 300;
    const Bytes image = MakeImage("fw.bin", kSize);

    // A clean run tells how many transfers, commands and blocks there are to strike.
    MakeController();
    QueueUpdate("fw.bin");
    Start();
    ASSERT_EQ(Status(), L"Update Success!");
    const int transfers = m_controller->TransferCount();
    const int blocks = static_cast<int>(BlocksSent().size());
    int commands = 0;
    for (const sim::Transfer& t : RunTransfers())
        commands += t.isWrite && t.devAddress == 0x90 && (t.length == 4 || t.length == 16);

    std::vector<sim::Fault> faults;
    for (int n = 1; n <= transfers; ++n)
        for (FaultKind kind : {FaultKind::BusError, FaultKind::CorruptByte, FaultKind::PowerLoss})
            faults.push_back({kind, n});
    for (int k = 1; k <= commands; ++k) faults.push_back({FaultKind::RefuseCommand, k});
    for (int k = 1; k <= blocks; ++k) faults.push_back({FaultKind::RefuseBlock, k});

    int successes = 0;
    for (const sim::Fault& fault : faults) {
        const Outcome o = Run(fault, kSize);
        const std::string where =
            "fault kind " + std::to_string(static_cast<int>(fault.kind)) + " at " + std::to_string(fault.at);
        ASSERT_TRUE(o.first == L"Update Success!" || o.first == L"Update Fail!") << where;
        if (o.first == L"Update Success!") {
            ++successes;
            ASSERT_EQ(o.flashAfterFirst, image) << "false success: " << where;
        }
        ASSERT_EQ(o.second, L"Update Success!") << "no way back: " << where;
        ASSERT_EQ(o.flashAfterSecond, image) << where;
    }
    std::cout << "fault sweep: " << faults.size() << " cases (" << transfers << " transfers x 3 kinds, "
              << commands << " command refusals, " << blocks << " block refusals); " << successes
              << " faulty runs still ended in a true success\n";
}

}  // namespace
