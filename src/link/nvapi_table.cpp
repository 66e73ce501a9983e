#include "link/nvapi.h"

namespace {
// Stand-ins for calls that could not be had: NVAPI itself is missing, so nothing was initialised.
NvAPI_Status MissingInitialize() {
    return NVAPI_LIBRARY_NOT_FOUND;
}
NvAPI_Status MissingEnum(NvPhysicalGpuHandle*, NvU32*) {
    return NVAPI_API_NOT_INITIALIZED;
}
NvAPI_Status MissingI2c(NvPhysicalGpuHandle, NV_I2C_INFO_V3*) {
    return NVAPI_API_NOT_INITIALIZED;
}
}  // namespace

NvapiTable NvapiFailingTable() {
    return NvapiTable{MissingInitialize, MissingEnum, MissingI2c, MissingI2c};
}

NvapiTable NvapiTableFromQueryInterface(PFN_nvapi_QueryInterface queryInterface) {
    NvapiTable table = NvapiFailingTable();
    if (queryInterface == nullptr) return table;
    // If any one call is missing, none is used: a half-resolved NVAPI must not be initialised and then
    // driven through stand-ins.
    void* init = queryInterface(NVAPI_ID_INITIALIZE);
    void* enumGpus = queryInterface(NVAPI_ID_ENUM_PHYSICAL_GPUS);
    void* write = queryInterface(NVAPI_ID_I2C_WRITE);
    void* read = queryInterface(NVAPI_ID_I2C_READ);
    if (init == nullptr || enumGpus == nullptr || write == nullptr || read == nullptr) return table;
    // A driver without them is still usable; its GPUs are then keyed by NVAPI's order.
    if (void* busId = queryInterface(NVAPI_ID_GPU_GET_BUS_ID))
        table.GetBusId = reinterpret_cast<PFN_NvAPI_GPU_GetBusId>(busId);
    if (void* slotId = queryInterface(NVAPI_ID_GPU_GET_BUS_SLOT_ID))
        table.GetBusSlotId = reinterpret_cast<PFN_NvAPI_GPU_GetBusSlotId>(slotId);
    table.Initialize = reinterpret_cast<PFN_NvAPI_Initialize>(init);
    table.EnumPhysicalGPUs = reinterpret_cast<PFN_NvAPI_EnumPhysicalGPUs>(enumGpus);
    table.I2CWrite = reinterpret_cast<PFN_NvAPI_I2CWrite>(write);
    table.I2CRead = reinterpret_cast<PFN_NvAPI_I2CRead>(read);
    return table;
}
