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

    explicit BusFixture(sim::ControllerConfig config = {}) : controller(std::move(config)) {
        kernel.AddNode(kNode, &adapter);
        I2cDevOpenResult opened = OpenI2cDevBus(kNode, kernel);
        EXPECT_FALSE(opened.error.Failed()) << opened.error.message;
        bus = std::move(opened.bus);
        adapter.ClearCalls();
    }

    // Each I2C_RDWR call as "<result>: <msg> + <msg>", a message as "<7-bit address> w <bytes written>" or
    // "<address> r<length>", with any other flag shown as "f<hex>"; other requests by name.
    std::vector<std::string> Traffic() const {
        std::vector<std::string> lines;
        for (const sim::I2cIoctlRecord& call : adapter.Calls()) {
            if (call.request != I2C_RDWR) {
                lines.push_back(call.request == I2C_FUNCS ? "funcs"
                                                          : "request " + std::to_string(call.request));
                continue;
            }
            std::string line = std::to_string(call.result) + ":";
            for (std::size_t i = 0; i < call.messages.size(); ++i) {
                const sim::I2cMessageRecord& m = call.messages[i];
                char head[32];
                std::snprintf(head, sizeof head, "%s%02X ", i ? " + " : " ", m.address);
                line += head;
                if (m.flags == I2C_M_RD) {
                    line += "r" + std::to_string(m.length);
                    continue;
                }
                if (m.flags != 0) {
                    std::snprintf(head, sizeof head, "f%X ", m.flags);
                    line += head;
                }
                line += "w ";
                for (std::uint8_t b : m.bytes) {
                    std::snprintf(head, sizeof head, "%02X", b);
                    line += head;
                }
            }
            lines.push_back(line);
        }
        return lines;
    }

    std::uint64_t ElapsedMs() const { return (fw::NowMicros() - m_start) / 1000; }

    sim::Controller controller;
    sim::I2cDevAdapter adapter{controller};
    FakeKernel kernel;
    std::unique_ptr<I2cDevBus> bus;

  private:
    std::uint64_t m_start = fw::NowMicros();
};
