/*
 * Stands in for the driver behind an NvapiTable. The table's plain function pointers cannot carry
 * an object, so they forward to the one static instance, whose Do methods choose a status and
 * append to calls. Tests share that instance, so Reset has to run between them, and replies must
 * be queued before the code under test reads.
 */
#include "scripted_nvapi.h"

#include "framework/clock.h"

ScriptedNvapi& ScriptedNvapi::Get() {
    static ScriptedNvapi nvapi;
    return nvapi;
}

void ScriptedNvapi::Reset() {
    initializeStatus = NVAPI_OK;
    enumStatus = NVAPI_OK;
    calls.clear();
    m_reads.clear();
    m_absent.clear();
}

namespace {
NvAPI_Status Init() {
    return ScriptedNvapi::Get().DoInitialize();
}
NvAPI_Status Enum(NvPhysicalGpuHandle* h, NvU32* c) {
    return ScriptedNvapi::Get().DoEnum(h, c);
}
NvAPI_Status Write(NvPhysicalGpuHandle g, NV_I2C_INFO_V3* i) {
    return ScriptedNvapi::Get().DoWrite(g, i);
}
NvAPI_Status Read(NvPhysicalGpuHandle g, NV_I2C_INFO_V3* i) {
    return ScriptedNvapi::Get().DoRead(g, i);
}
}  // namespace

NvapiTable ScriptedNvapi::Table() const {
    return NvapiTable{Init, Enum, Write, Read};
}

// Replies for one address are delivered in the order queued, failures included; other addresses
// have queues of their own.
void ScriptedNvapi::QueueRead(std::uint8_t address, std::vector<std::uint8_t> bytes) {
    m_reads[address].push_back({NVAPI_OK, std::move(bytes)});
}

void ScriptedNvapi::QueueReadFailure(std::uint8_t address, NvAPI_Status status) {
    m_reads[address].push_back({status, {}});
}

std::vector<NvCall> ScriptedNvapi::I2cCalls() const {
    std::vector<NvCall> out;
    for (const NvCall& c : calls)
        if (c.kind == NvCall::Write || c.kind == NvCall::Read) out.push_back(c);
    return out;
}

NvAPI_Status ScriptedNvapi::DoInitialize() {
    calls.push_back(NvCall{});
    calls.back().kind = NvCall::Initialize;
    calls.back().status = initializeStatus;
    return initializeStatus;
}

NvAPI_Status ScriptedNvapi::DoEnum(NvPhysicalGpuHandle* handles, NvU32* count) {
    calls.push_back(NvCall{});
    calls.back().kind = NvCall::Enum;
    calls.back().status = enumStatus;
    // On failure the caller's handle array and count are left untouched.
    if (enumStatus == NVAPI_OK) {
        handles[0] = TheGpu();
        *count = 1;
    }
    return enumStatus;
}

namespace {
NvCall Describe(NvCall::Kind kind, NvPhysicalGpuHandle gpu, const NV_I2C_INFO_V3* info) {
    NvCall call{};
    call.kind = kind;
    call.devAddress = info->i2cDevAddress;
    call.regSize = info->regAddrSize;
    // A call may come without a register address; it is then recorded as 0.
    call.regByte = info->pbI2cRegAddress ? *info->pbI2cRegAddress : 0;
    call.length = info->cbSize;
    // This copies the caller's pointers, not what they point to, and the buffers may be gone once
    // the call returns. Tests should look at regByte and data instead.
    call.record = *info;
    call.gpu = gpu;
    call.timeMicros = fw::NowMicros();
    return call;
}
}  // namespace

NvAPI_Status ScriptedNvapi::DoWrite(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    NvCall call = Describe(NvCall::Write, gpu, info);
    // The bytes are recorded before the outcome is decided, so a failed write still shows what was
    // sent.
    call.data.assign(info->pbData, info->pbData + info->cbSize);
    call.status = (gpu == nullptr || m_absent[info->i2cDevAddress]) ? NVAPI_ERROR : NVAPI_OK;
    // A null handle takes precedence over an absent address. Looking up an address that was never
    // marked yields false, which means present.
    if (gpu == nullptr) call.status = NVAPI_INVALID_HANDLE;
    calls.push_back(call);
    return call.status;
}

NvAPI_Status ScriptedNvapi::DoRead(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info) {
    NvCall call = Describe(NvCall::Read, gpu, info);
    auto& queue = m_reads[info->i2cDevAddress];
    if (gpu == nullptr) {
        call.status = NVAPI_INVALID_HANDLE;
    } else if (queue.empty() || m_absent[info->i2cDevAddress]) {
        // An absent address fails without using up its queued replies.
        call.status = NVAPI_ERROR;
    } else {
        Reply reply = queue.front();
        queue.pop_front();
        call.status = reply.status;
        if (reply.status == NVAPI_OK) {
            // With a length of 4, a queued 01 is delivered as 01 00 00 00. Surplus bytes are lost,
            // not kept for the next read, because the reply has already left the queue.
            reply.bytes.resize(info->cbSize, 0);
            std::copy(reply.bytes.begin(), reply.bytes.end(), info->pbData);
            call.data = reply.bytes;
        }
    }
    calls.push_back(call);
    return call.status;
}
