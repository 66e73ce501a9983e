// One GPU bus node served by the simulated controller through the fake kernel, opened as I2cDevBus, and
// the kernel's view of the traffic as text.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/i2cdev/fake_kernel.h"
#include "framework/clock.h"
#include "link/linux/i2cdev_bus.h"

class BusFixture : public testing::Test {
  protected:
    static constexpr const char* kNode = "/dev/i2c-4";

    explicit BusFixture(sim::ControllerConfig config = {}, sim::NvidiaDriver driver = {},
                        I2cReadsChoice reads = I2cReadsChoice::Auto)
        : controller(std::move(config)), adapter(controller, std::move(driver)) {
        kernel.AddNode(kNode, &adapter);
        I2cDevOpenResult opened = OpenI2cDevBus(kNode, kernel, I2cAdapterKind::Nvidia, reads);
        EXPECT_FALSE(opened.error.Failed()) << opened.error.message;
        bus = std::move(opened.bus);
        adapter.ClearCalls();
    }

    // Each call on the node as the kernel saw it: an I2C_RDWR call as "<result>: <msg> + <msg>", a message
    // as "<7-bit address> w <bytes written>" or "<address> r<length>", with any other flag shown as
    // "f<hex>"; write() and read() as "<result>: write <msg>" and "<result>: read <msg>"; I2C_SLAVE as
    // "<result>: slave <address>"; an SMBus I2C-block read as "<result>: smbus <address> <register>
    // r<length>" (block[0]); other requests by name.
    std::vector<std::string> Traffic() const {
        std::vector<std::string> lines;
        for (const sim::I2cCallRecord& call : adapter.Calls()) {
            std::string line = std::to_string(call.result) + ":";
            char text[32];
            if (call.kind == sim::I2cCallKind::Read) line += " read";
            if (call.kind == sim::I2cCallKind::Write) line += " write";
            if (call.kind == sim::I2cCallKind::Ioctl && call.request != I2C_RDWR) {
                if (call.request == I2C_SMBUS && call.smbus) {
                    std::snprintf(text, sizeof text, " smbus %02X %02X %s%u",
                                  call.messages.empty() ? 0u : call.messages[0].address, call.smbus->command,
                                  call.smbus->readWrite == I2C_SMBUS_READ ? "r" : "w", call.smbus->count);
                    lines.push_back(line + text);
                } else if (call.request == I2C_SLAVE || call.request == I2C_SLAVE_FORCE) {
                    std::snprintf(text, sizeof text, " %s %02lX",
                                  call.request == I2C_SLAVE ? "slave" : "force", call.argument);
                    lines.push_back(line + text);
                } else {
                    lines.push_back(call.request == I2C_FUNCS ? "funcs"
                                                              : "request " + std::to_string(call.request));
                }
                continue;
            }
            for (std::size_t i = 0; i < call.messages.size(); ++i) {
                const sim::I2cMessageRecord& m = call.messages[i];
                std::snprintf(text, sizeof text, "%s%02X ", i ? " + " : " ", m.address);
                line += text;
                if (m.flags == I2C_M_RD) {
                    line += "r" + std::to_string(m.length);
                    continue;
                }
                if (m.flags != 0) {
                    std::snprintf(text, sizeof text, "f%X ", m.flags);
                    line += text;
                }
                line += "w ";
                for (std::uint8_t b : m.bytes) {
                    std::snprintf(text, sizeof text, "%02X", b);
                    line += text;
                }
            }
            lines.push_back(line);
        }
        return lines;
    }

    std::uint64_t ElapsedMs() const { return (fw::NowMicros() - m_start) / 1000; }

    sim::Controller controller;
    sim::I2cDevAdapter adapter;
    FakeKernel kernel;
    std::unique_ptr<I2cDevBus> bus;

  private:
    std::uint64_t m_start = fw::NowMicros();
};
