// A scripted NVAPI for tests: answers reads from per-address queues, records every call with the record
// it was handed, and can fail the start-up calls.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "link/nvapi.h"

struct NvCall {
    enum Kind { Initialize, Enum, Write, Read } kind = Initialize;
    std::uint8_t devAddress = 0;
    std::uint32_t regSize = 0;
    std::uint8_t regByte = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;  // bytes written, or bytes delivered by a read
    NV_I2C_INFO_V3 record{};
    NvPhysicalGpuHandle gpu = nullptr;
    NvAPI_Status status = NVAPI_OK;
    std::uint64_t timeMicros = 0;
};

class ScriptedNvapi {
  public:
    static ScriptedNvapi& Get();
    void Reset();
    NvapiTable Table() const;

    // A read at `address` delivers `bytes` (zero-padded or cut to the length asked) with status OK, or
    // fails with `status`. Reads with nothing queued fail with NVAPI_ERROR (no device acknowledged).
    void QueueRead(std::uint8_t address, std::vector<std::uint8_t> bytes);
    void QueueReadFailure(std::uint8_t address, NvAPI_Status status);
    // Writes to an address that is not present fail with NVAPI_ERROR; all addresses are present by default.
    void SetAbsent(std::uint8_t address) { m_absent[address] = true; }

    NvAPI_Status initializeStatus = NVAPI_OK;
    NvAPI_Status enumStatus = NVAPI_OK;
    std::vector<NvCall> calls;

    // Calls of one kind, and the I2C calls to one address.
    std::vector<NvCall> I2cCalls() const;

    NvAPI_Status DoInitialize();
    NvAPI_Status DoEnum(NvPhysicalGpuHandle* handles, NvU32* count);
    NvAPI_Status DoWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);
    NvAPI_Status DoRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);

    static NvPhysicalGpuHandle TheGpu() { return reinterpret_cast<NvPhysicalGpuHandle>(0x6B0); }

  private:
    struct Reply {
        NvAPI_Status status;
        std::vector<std::uint8_t> bytes;
    };
    std::map<std::uint8_t, std::deque<Reply>> m_reads;
    std::map<std::uint8_t, bool> m_absent;
};
