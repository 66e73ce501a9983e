// The NVAPI of this process: the driver's DLL, loaded from the system folder and resolved through
// nvapi_QueryInterface.
#include "framework/system_dll.h"
#include "link/nvapi.h"

namespace {

NvapiTable LoadDriverNvapi() {
    // The system folder only: loaded by bare name, a DLL planted beside the program or in the working
    // folder would run inside our process.
    void* dll = fw::LoadSystemDll(NVAPI_DLL_NAME);
    if (dll == nullptr) return NvapiFailingTable();
    auto queryInterface = fw::SystemDllCall<PFN_nvapi_QueryInterface>(dll, "nvapi_QueryInterface");
    // The DLL stays loaded for the life of the process: the table points into it.
    return NvapiTableFromQueryInterface(queryInterface);
}

}  // namespace

const NvapiTable& NvapiSystemTable() {
    static const NvapiTable table = LoadDriverNvapi();
    return table;
}
