// A GPU's I2C bus through an NVAPI (the driver's or the simulated one) as the console program opens it: the
// controller and its bootloader both answer on it, and it pauses after every transfer as NVAPI's bus does.
#pragma once

#include <utility>

#include "cli/transport.h"
#include "link/gpu_i2c_bus.h"

class GpuOpenBus final : public OpenBus {
  public:
    explicit GpuOpenBus(NvapiGpuBus bus) : m_bus(std::move(bus)) {}
    RegisterIo& Io() override { return m_bus; }
    RegisterIo& BootBus() override { return m_bus; }
    std::uint32_t PauseMs() const override { return LINK_I2C_SETTLE_MS; }

  private:
    NvapiGpuBus m_bus;
};
