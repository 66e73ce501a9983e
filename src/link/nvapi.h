// Our own declarations of the NVAPI calls the link uses, written from NVAPI's public documentation.
//
// The driver's DLL exports one function, nvapi_QueryInterface (cdecl), which maps a 32-bit id to the
// address of a call. Every call is cdecl and returns a 32-bit signed status, 0 meaning success. On x86-64
// there is one calling convention; on i686 cdecl is the compiler's default for free functions, so the
// pointer types below need no attribute.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::int32_t NvAPI_Status;

constexpr NvAPI_Status NVAPI_OK = 0;
constexpr NvAPI_Status NVAPI_ERROR = -1;
constexpr NvAPI_Status NVAPI_LIBRARY_NOT_FOUND = -2;
constexpr NvAPI_Status NVAPI_NO_IMPLEMENTATION = -3;
constexpr NvAPI_Status NVAPI_API_NOT_INITIALIZED = -4;
constexpr NvAPI_Status NVAPI_INVALID_ARGUMENT = -5;
constexpr NvAPI_Status NVAPI_NVIDIA_DEVICE_NOT_FOUND = -6;
constexpr NvAPI_Status NVAPI_INVALID_HANDLE = -8;
constexpr NvAPI_Status NVAPI_INCOMPATIBLE_STRUCT_VERSION = -9;

constexpr unsigned NVAPI_MAX_PHYSICAL_GPUS = 64;

// The driver installs one DLL per process bitness, in the system folder; a 32-bit process cannot load the
// 64-bit one.
#if defined(_WIN64)
constexpr wchar_t NVAPI_DLL_NAME[] = L"nvapi64.dll";
#else
constexpr wchar_t NVAPI_DLL_NAME[] = L"nvapi.dll";
#endif

struct NvPhysicalGpuHandle__;
typedef NvPhysicalGpuHandle__* NvPhysicalGpuHandle;

// NvU32 is 32 bits on every platform NVAPI supports.
typedef std::uint32_t NvU32;
typedef std::uint8_t NvU8;

enum NV_I2C_SPEED : std::int32_t {
    NVAPI_I2C_SPEED_DEFAULT = 0,
    NVAPI_I2C_SPEED_3KHZ = 1,
    NVAPI_I2C_SPEED_10KHZ = 2,
    NVAPI_I2C_SPEED_33KHZ = 3,
    NVAPI_I2C_SPEED_100KHZ = 4,
    NVAPI_I2C_SPEED_200KHZ = 5,
    NVAPI_I2C_SPEED_400KHZ = 6,
};

constexpr NvU32 NVAPI_I2C_SPEED_DEPRECATED = 0xFFFF;

// Natural alignment, as the driver lays it out: 44 bytes on 32-bit, 64 on 64-bit.
struct NV_I2C_INFO_V3 {
    NvU32 version;
    NvU32 displayMask;
    NvU8 bIsDDCPort;
    NvU8 i2cDevAddress;
    NvU8* pbI2cRegAddress;
    NvU32 regAddrSize;
    NvU8* pbData;
    NvU32 cbSize;
    NvU32 i2cSpeed;
    NV_I2C_SPEED i2cSpeedKhz;
    NvU8 portId;
    NvU32 bIsPortIdSet;
};

static_assert(sizeof(void*) != 4 || sizeof(NV_I2C_INFO_V3) == 44, "the 32-bit I2C record is 44 bytes");
static_assert(sizeof(void*) != 8 || sizeof(NV_I2C_INFO_V3) == 64, "the 64-bit I2C record is 64 bytes");

// Structure version 3 in the upper 16 bits, the size in the lower.
constexpr NvU32 NV_I2C_INFO_VER3 = static_cast<NvU32>(sizeof(NV_I2C_INFO_V3)) | (3u << 16);

// Ids that nvapi_QueryInterface resolves.
constexpr NvU32 NVAPI_ID_INITIALIZE = 0x0150E828;
constexpr NvU32 NVAPI_ID_ENUM_PHYSICAL_GPUS = 0xE5AC921F;
constexpr NvU32 NVAPI_ID_I2C_WRITE = 0xE812EB07;
constexpr NvU32 NVAPI_ID_I2C_READ = 0x2FDE12C5;
constexpr NvU32 NVAPI_ID_UNLOAD = 0xD22BDD7E;
// The GPU's place on the PCI bus (NVIDIA/nvapi, nvapi.h and nvapi_interface.h): its bus, and NVAPI's bus
// slot ID, which need not be the PCI device number. The SDK has no call for the PCI domain or function.
constexpr NvU32 NVAPI_ID_GPU_GET_BUS_ID = 0x1BE0B8E5;
constexpr NvU32 NVAPI_ID_GPU_GET_BUS_SLOT_ID = 0x2A0A350F;

typedef void* (*PFN_nvapi_QueryInterface)(NvU32 id);
typedef NvAPI_Status (*PFN_NvAPI_Initialize)();
typedef NvAPI_Status (*PFN_NvAPI_EnumPhysicalGPUs)(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS],
                                                   NvU32* count);
typedef NvAPI_Status (*PFN_NvAPI_I2CWrite)(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);
typedef NvAPI_Status (*PFN_NvAPI_I2CRead)(NvPhysicalGpuHandle gpu, NV_I2C_INFO_V3* info);
typedef NvAPI_Status (*PFN_NvAPI_GPU_GetBusId)(NvPhysicalGpuHandle gpu, NvU32* busId);
typedef NvAPI_Status (*PFN_NvAPI_GPU_GetBusSlotId)(NvPhysicalGpuHandle gpu, NvU32* busSlotId);

// The stand-in of a PCI call that could not be had (an old driver): NVAPI_NO_IMPLEMENTATION. Inline, so
// that every table (the simulated driver's too) has it without linking the link layer.
inline NvAPI_Status NvapiMissingPciCall(NvPhysicalGpuHandle, NvU32*) {
    return NVAPI_NO_IMPLEMENTATION;
}

// The four calls of the link, and the two that tell a GPU's PCI place (for the lock's key). Every entry is
// always callable: a provider that could not resolve a call puts a stand-in there that answers a non-zero
// status. The PCI calls are optional: without them the link works, keyed by NVAPI's order.
struct NvapiTable {
    PFN_NvAPI_Initialize Initialize;
    PFN_NvAPI_EnumPhysicalGPUs EnumPhysicalGPUs;
    PFN_NvAPI_I2CWrite I2CWrite;
    PFN_NvAPI_I2CRead I2CRead;
    PFN_NvAPI_GPU_GetBusId GetBusId = NvapiMissingPciCall;
    PFN_NvAPI_GPU_GetBusSlotId GetBusSlotId = NvapiMissingPciCall;
};

// Fills a table from a QueryInterface function; calls it cannot resolve (or a null function) get the
// stand-ins. Shared by the Windows loader and the simulated driver DLL's tests.
NvapiTable NvapiTableFromQueryInterface(PFN_nvapi_QueryInterface queryInterface);

// A table whose every call answers `status` (used when the driver's DLL cannot be had).
NvapiTable NvapiFailingTable();

// The table of this process: on Windows, the driver's DLL loaded from the system folder; in the native
// build, the table installed with NvapiInstallTable (the failing table until then).
const NvapiTable& NvapiSystemTable();

#ifndef _WIN32
// Native builds only: the NVAPI that the next DeviceLink will use (tests install the simulator here).
void NvapiInstallTable(const NvapiTable& table);
#endif
