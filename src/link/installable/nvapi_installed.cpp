// The native build has no driver: tests install the NVAPI the next link uses.
#include "link/nvapi.h"

namespace {
NvapiTable& InstalledTable() {
    static NvapiTable table = NvapiFailingTable();
    return table;
}
}  // namespace

void NvapiInstallTable(const NvapiTable& table) {
    InstalledTable() = table;
}

const NvapiTable& NvapiSystemTable() {
    return InstalledTable();
}
